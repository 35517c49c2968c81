// Fuzzes the page action reader and the room payload reader: any input either
// yields nothing or a well-formed result, and what the application writes from it
// reads back the same.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "app/protocol/json_text.hpp"
#include "app/protocol/page_action.hpp"
#include "app/protocol/page_messages.hpp"
#include "app/protocol/room_payload.hpp"
#include "core/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    if (auto action = vorn::read_page_action(frame)) {
        if (auto* room = std::get_if<vorn::RoomMessageAction>(&*action)) {
            auto payload = vorn::write_room_payload(room->room, "sender", std::nullopt, room->text);
            auto read = vorn::read_room_payload(payload);
            if (!read || read->room != room->room || read->text != room->text) std::abort();
        } else if (auto* dm = std::get_if<vorn::DmAction>(&*action)) {
            auto reply = vorn::parse_json_text(vorn::dm_sent_message(dm->text));
            if (!reply || (*reply)["text"] != dm->text) std::abort();
        }
    }
    if (auto room = vorn::read_room_payload(std::span<const std::uint8_t>(data, size))) {
        const std::string message =
            vorn::room_message_message(std::move(room->room), "S", std::move(room->sender_name), std::move(room->text));
        if (!vorn::is_valid_utf8(message) || !vorn::parse_json_text(message)) std::abort();
    }
    return 0;
}
