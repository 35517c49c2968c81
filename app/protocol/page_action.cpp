// Reading page actions: parse, check "action", then the arguments of that action.
#include "app/protocol/page_action.hpp"

#include "app/protocol/json_text.hpp"

namespace vorn {

namespace {

using Json = nlohmann::json;

// The member `key` of `object` when it is a string.
const std::string* string_member(const Json& object, const char* key) {
    // A missing member and a member of another type, such as a number or null, both give nullptr,
    // so callers treat both as absent.
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return nullptr;
    // The pointer points into `parsed`. The callers copy the string before `parsed` goes out of
    // scope.
    return &it->get_ref<const std::string&>();
}

}  // namespace

std::optional<PageAction> read_page_action(std::string_view frame) {
    auto parsed = parse_json_text(frame);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json& object = *parsed;
    const std::string* action = string_member(object, "action");
    if (!action) return std::nullopt;

    if (*action == "register") {
        const std::string* name = string_member(object, "name");
        if (!name) return std::nullopt;
        return PageAction(RegisterAction{*name});
    }
    if (*action == "dm") {
        const std::string* peer_text = string_member(object, "peer_id");
        const std::string* text = string_member(object, "text");
        if (!peer_text || !text) return std::nullopt;
        // A "peer_id" string that is not a valid base58 peer id rejects the whole frame.
        auto peer = p2p::PeerId::from_base58(*peer_text);
        if (!peer) return std::nullopt;
        return PageAction(DmAction{std::move(*peer), *text});
    }
    // "chat" is read the same as "room_message". A room that is absent or not a string falls back
    // to the default, so {"action":"chat","text":"hi","room":5} goes to "global".
    if (*action == "room_message" || *action == "chat") {
        const std::string* text = string_member(object, "text");
        if (!text) return std::nullopt;
        const std::string* room = string_member(object, "room");
        return PageAction(RoomMessageAction{room ? *room : std::string(kDefaultRoom), *text});
    }
    return std::nullopt;
}

}  // namespace vorn
