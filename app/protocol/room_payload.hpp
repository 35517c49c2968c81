// The room payload: the JSON object that carries a room message from node to node
// inside a direct request of msg_type "dm".
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorn {

// {"room":…,"sender":…,"sender_name":…|null,"text":…,"type":"room_msg"} as UTF-8 bytes.
std::vector<std::uint8_t> write_room_payload(std::string_view room, std::string_view sender,
                                             const std::optional<std::string>& sender_name,
                                             std::string_view text);

// What a receiver takes from a room payload: the members as the JSON values they
// are, null where absent. "sender" is not taken: the network peer names the sender.
struct RoomPayload {
    nlohmann::json room;
    nlohmann::json sender_name;
    nlohmann::json text;
};

// A room payload when the whole of `payload` is one JSON object whose "type" is
// exactly the string "room_msg"; nothing otherwise (the payload is then a direct
// message's text).
std::optional<RoomPayload> read_room_payload(std::span<const std::uint8_t> payload);

}  // namespace vorn
