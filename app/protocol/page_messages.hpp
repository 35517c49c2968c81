// The application's messages to chat pages, each one compact JSON text keyed by
// "type" (keys in byte order, so "type" always comes last).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

// The first 12 characters of a peer id text (all of it when shorter). Peer id texts
// are base58, so characters and bytes coincide.
std::string short_peer_text(std::string_view peer_id);
// "<short text>...", the display of a peer whose name is not known.
std::string unnamed_peer_display(std::string_view peer_id);
// "<name>.vorn", the display of a peer whose name record was found.
std::string named_peer_display(std::string_view name);

std::string identity_message(std::string_view peer_id, const std::optional<std::string>& name);
std::string peer_discovered_message(std::string_view peer_id, std::string_view display);
std::string peer_renamed_message(std::string_view peer_id, std::string_view display);
std::string peer_disconnected_message(std::string_view peer_id);
// `room`, `sender_name` and `text` are written as the JSON values they are (taken by
// value: moving a deeply nested value is cheap, copying it would recurse).
std::string room_message_message(nlohmann::json room, std::string_view sender, nlohmann::json sender_name,
                                 nlohmann::json text);
std::string dm_received_message(std::string_view from, std::string_view text);
std::string dm_sent_message(std::string_view text);
std::string name_registered_message(std::string_view name);
std::string name_resolved_message(std::string_view name, std::string_view peer_id);

}  // namespace vorn
