// The application's shared state: one value behind one asynchronous read-write lock,
// shared by reference count between start-up, the web server, the WebSocket handlers
// and the event forwarder.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/state/page_link.hpp"
#include "core/node_messages.hpp"
#include "p2p/runtime/channel.hpp"
#include "p2p/runtime/rwlock.hpp"

namespace vorn {

struct AppState {
    std::string peer_id;                    // own peer id text, set once
    std::vector<std::string> peers;         // discovery order, no text twice; forwarder writes
    std::vector<PageLink> clients;          // connected pages, in connection order
    std::optional<std::string> name;        // own registered name, lower-cased
    p2p::rt::Sender<NodeCommand> cmd_tx;    // the command channel
    std::unordered_map<std::string, std::string> names;  // peer id text -> "<name>.vorn"; only grows
};

using SharedAppState = std::shared_ptr<p2p::rt::Locked<AppState>>;

// The initial state: no peers, no pages, no name.
SharedAppState make_app_state(std::string own_peer_id, p2p::rt::Sender<NodeCommand> cmd_tx);

}  // namespace vorn
