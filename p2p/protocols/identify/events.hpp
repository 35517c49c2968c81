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

// What a connection handler tells its behaviour, and what the behaviour asks of it.
namespace handler {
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
using ToBehaviour = std::variant<Identified, Pushed, Sent, Failed>;

// The node's listen addresses changed; handlers announce the new set.
struct UpdateListenAddrs {
    std::vector<Multiaddr> addresses;
};
using FromBehaviour = std::variant<UpdateListenAddrs>;
}  // namespace handler

}  // namespace p2p::identify
