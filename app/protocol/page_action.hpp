// The actions a chat page sends on its WebSocket, read by the protocol's reading
// rules: anything that breaks a rule is no action at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "p2p/multiformats/peer_id.hpp"

namespace vorn {

// {"action":"register","name":…}: any string, the empty one included.
struct RegisterAction {
    std::string name;
};

// {"action":"dm","peer_id":…,"text":…}: the addressee parsed from its text.
struct DmAction {
    p2p::PeerId peer;
    std::string text;
};

// {"action":"room_message"|"chat","room":…,"text":…}: the room is "global" unless
// "room" is a string.
struct RoomMessageAction {
    std::string room;
    std::string text;
};

using PageAction = std::variant<RegisterAction, DmAction, RoomMessageAction>;

inline constexpr std::string_view kDefaultRoom = "global";

// The action in one text frame, or nothing when the frame is not JSON, not an
// object, names no handled action (names match exactly) or lacks its arguments.
std::optional<PageAction> read_page_action(std::string_view frame);

}  // namespace vorn
