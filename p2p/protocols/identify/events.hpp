// What the identify engine reports to its owner, and what passes between the
// behaviour and its connection handlers.
#pragma once

#include <variant>
#include <vector>

#include "p2p/base/error.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/identify/info.hpp"
#include "p2p/swarm/types.hpp"

namespace p2p::identify {

// The peer answered our identify request.
struct Received {
    PeerId peer;
    swarm::ConnectionId connection;
    Info info;
};
// We answered the peer's identify request.
struct Sent {
    PeerId peer;
    swarm::ConnectionId connection;
};
// The peer pushed an update; `info` is what we now know with the push applied.
struct Pushed {
    PeerId peer;
    swarm::ConnectionId connection;
    Info info;
};
// An exchange with the peer failed (timeout, malformed message, wrong key ...).
struct ExchangeFailed {
    PeerId peer;
    swarm::ConnectionId connection;
    p2p::Error error;
};
using Event = std::variant<Received, Sent, Pushed, ExchangeFailed>;

namespace handler_event {
struct Identified {
    Info info;
};
struct Pushed {
    Info info;
};
struct Sent {};
struct Failed {
    p2p::Error error;
};
}  // namespace handler_event
using HandlerEvent = std::variant<handler_event::Identified, handler_event::Pushed, handler_event::Sent,
                                  handler_event::Failed>;

// The node's listen addresses changed; handlers announce the new set.
struct UpdateListenAddrs {
    std::vector<Multiaddr> addresses;
};

}  // namespace p2p::identify
