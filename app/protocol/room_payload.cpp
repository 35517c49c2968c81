// Writing and recognising room payloads.
#include "app/protocol/room_payload.hpp"

#include "app/protocol/json_text.hpp"

namespace vorn {

namespace {

using Json = nlohmann::json;

// Moved out, not copied: copying a deeply nested value would recurse.
Json take_member(Json& object, const char* key) {
    auto it = object.find(key);
    // Moving leaves null in the parsed object. That object is discarded right after, so nothing
    // reads the moved-from member.
    return it == object.end() ? Json(nullptr) : std::move(*it);
}

}  // namespace

std::vector<std::uint8_t> write_room_payload(std::string_view room, std::string_view sender,
                                             const std::optional<std::string>& sender_name,
                                             std::string_view text) {
    Json object = Json::object();
    object["room"] = room;
    object["sender"] = sender;
    // A missing sender name is written as JSON null, not left out.
    object["sender_name"] = sender_name ? Json(*sender_name) : Json(nullptr);
    object["text"] = text;
    object["type"] = "room_msg";
    const std::string json = to_json_text(object);
    return std::vector<std::uint8_t>(json.begin(), json.end());
}

std::optional<RoomPayload> read_room_payload(std::span<const std::uint8_t> payload) {
    auto parsed = parse_json_text(payload);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto type = parsed->find("type");
    // The check is exact. "Room_msg", a numeric type, or no "type" at all each give nullopt, and
    // the caller then treats the bytes as direct-message text.
    if (type == parsed->end() || !type->is_string() || type->get_ref<const std::string&>() != "room_msg")
        return std::nullopt;
    // The three keys are distinct, so the order in which the arguments are evaluated cannot change
    // what each member receives. "sender" is left behind on purpose.
    return RoomPayload{take_member(*parsed, "room"), take_member(*parsed, "sender_name"),
                       take_member(*parsed, "text")};
}

}  // namespace vorn
