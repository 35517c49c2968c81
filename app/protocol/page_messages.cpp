// Building the page messages as generic JSON objects and writing them once.
#include "app/protocol/page_messages.hpp"

#include "app/protocol/json_text.hpp"

namespace vorn {

namespace {

using Json = nlohmann::json;

constexpr std::size_t kShortPeerLength = 12;

// Insertion order does not matter: to_json_text writes keys in byte order, so "type" ends up after
// the other fields.
Json message(std::string_view type) {
    Json object = Json::object();
    object["type"] = type;
    return object;
}

}  // namespace

// substr clamps at the end, so a 5-character id comes back whole, and a 52-character one is cut to
// its first 12.
std::string short_peer_text(std::string_view peer_id) {
    return std::string(peer_id.substr(0, kShortPeerLength));
}

// For example, 12 characters plus "..." gives a 15-character display.
std::string unnamed_peer_display(std::string_view peer_id) { return short_peer_text(peer_id) + "..."; }

std::string named_peer_display(std::string_view name) { return std::string(name) + ".vorn"; }

std::string identity_message(std::string_view peer_id, const std::optional<std::string>& name) {
    Json m = message("identity");
    m["peer_id"] = peer_id;
    // A missing name is written as JSON null rather than left out, so "name" is always present.
    m["name"] = name ? Json(*name) : Json(nullptr);
    return to_json_text(m);
}

std::string peer_discovered_message(std::string_view peer_id, std::string_view display) {
    Json m = message("peer_discovered");
    m["peer_id"] = peer_id;
    m["display"] = display;
    return to_json_text(m);
}

std::string peer_renamed_message(std::string_view peer_id, std::string_view display) {
    Json m = message("peer_renamed");
    m["peer_id"] = peer_id;
    m["display"] = display;
    return to_json_text(m);
}

std::string peer_disconnected_message(std::string_view peer_id) {
    Json m = message("peer_disconnected");
    m["peer_id"] = peer_id;
    return to_json_text(m);
}

// These three values come from a peer's payload and may be any JSON type, such as a number, object
// or null. They are written unchanged. Only "sender", taken from the network peer, is always a
// string.
std::string room_message_message(Json room, std::string_view sender, Json sender_name, Json text) {
    Json m = message("room_message");
    m["room"] = std::move(room);
    m["sender"] = sender;
    m["sender_name"] = std::move(sender_name);
    m["text"] = std::move(text);
    return to_json_text(m);
}

std::string dm_received_message(std::string_view from, std::string_view text) {
    Json m = message("dm_received");
    m["from"] = from;
    // "from_name" is always the short id text, never a name stored in the application state.
    m["from_name"] = short_peer_text(from);
    m["text"] = text;
    return to_json_text(m);
}

// The confirmation carries only the text, not the addressee.
std::string dm_sent_message(std::string_view text) {
    Json m = message("dm_sent");
    m["text"] = text;
    return to_json_text(m);
}

std::string name_registered_message(std::string_view name) {
    Json m = message("name_registered");
    m["name"] = name;
    return to_json_text(m);
}

std::string name_resolved_message(std::string_view name, std::string_view peer_id) {
    Json m = message("name_resolved");
    m["name"] = name;
    m["peer_id"] = peer_id;
    return to_json_text(m);
}

}  // namespace vorn
