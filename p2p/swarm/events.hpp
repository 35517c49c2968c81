// What the swarm hands its owner.
#pragma once

#include <optional>
#include <variant>

#include "p2p/base/error.hpp"
#include "p2p/swarm/types.hpp"

namespace p2p::swarm::event {

// Carries an event of the behaviour's own type, so it can sit in SwarmEvent beside the swarm's
// events.
template <class TEvent>
struct Behaviour {
    TEvent event;
};
struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection;
    ConnectedPoint endpoint;
    std::size_t num_established;
};
struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection;
    ConnectedPoint endpoint;
    std::size_t num_established;  // connections to the peer still open
    std::optional<Error> cause;
};
struct IncomingConnection {
    ConnectionId connection;
    Multiaddr local_address;
    Multiaddr remote_address;
};
// Same addresses as IncomingConnection, plus why that inbound connection failed.
struct IncomingConnectionError {
    ConnectionId connection;
    Multiaddr local_address;
    Multiaddr remote_address;
    Error error;
};
struct OutgoingConnectionError {
    ConnectionId connection;
    // Empty when the dial was made to addresses with no peer given.
    std::optional<PeerId> peer;
    Error error;
};
struct NewListenAddr {
    ListenerId listener;
    Multiaddr address;
};
// An address the listener is no longer reachable at (its interface address went).
struct ExpiredListenAddr {
    ListenerId listener;
    Multiaddr address;
};
struct ListenerClosed {
    ListenerId listener;
    // Empty when the listener closed without an error.
    std::optional<Error> error;
};
struct Dialing {
    // Empty when the dial was made to addresses alone.
    std::optional<PeerId> peer;
    ConnectionId connection;
};

// An owner visits this variant: Behaviour<TEvent> holds the behaviour's events, and every other
// alternative is the swarm's own.
template <class TEvent>
using SwarmEvent = std::variant<Behaviour<TEvent>, ConnectionEstablished, ConnectionClosed, IncomingConnection,
                                IncomingConnectionError, OutgoingConnectionError, NewListenAddr, ListenerClosed,
                                Dialing, ExpiredListenAddr>;

}  // namespace p2p::swarm::event
