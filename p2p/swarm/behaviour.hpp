// The per-node side of a protocol, driven by the swarm: told of swarm events,
// given its handlers' events, and polled for its next action. `poll` never
// blocks; with nothing to do it arranges for the context's waker to be woken.
#pragma once

#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "p2p/base/any_value.hpp"
#include "p2p/base/result.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/types.hpp"

namespace p2p::swarm {

struct PollContext {
    rt::Waker waker;
    boost::asio::any_io_executor executor;  // for timers and tasks of the behaviour
};

// A connection that has finished its upgrade and wants a handler.
struct NewConnection {
    ConnectionId connection;
    PeerId peer;
    ConnectedPoint endpoint;
};

// What the swarm tells every behaviour.
struct ConnectionEstablished {
    PeerId peer;
    ConnectionId connection;
    ConnectedPoint endpoint;
    std::size_t other_established;  // connections to this peer besides this one
};
struct ConnectionClosed {
    PeerId peer;
    ConnectionId connection;
    ConnectedPoint endpoint;
    std::size_t remaining_established;
};
struct DialFailure {
    std::optional<PeerId> peer;
    ConnectionId connection;
    Error error;
};
struct ListenFailure {
    ConnectionId connection;
    Multiaddr local_address;
    Multiaddr remote_address;
    Error error;
};
struct NewListener {
    ListenerId listener;
};
struct NewListenAddr {
    ListenerId listener;
    Multiaddr address;
};
struct ExpiredListenAddr {
    ListenerId listener;
    Multiaddr address;
};
struct ListenerClosed {
    ListenerId listener;
};
struct NewExternalAddrCandidate {
    Multiaddr address;
};
using FromSwarm = std::variant<ConnectionEstablished, ConnectionClosed, DialFailure, ListenFailure, NewListener,
                               NewListenAddr, ExpiredListenAddr, ListenerClosed, NewExternalAddrCandidate>;

// What a behaviour asks of the swarm.
template <class TEvent>
struct GenerateEvent {
    TEvent event;
};
struct Dial {
    DialOpts opts;
};
struct NotifyHandler {
    PeerId peer;
    std::optional<ConnectionId> connection;  // none: any connection to the peer
    AnyValue command;
};
struct CloseConnections {
    PeerId peer;
    std::optional<ConnectionId> connection;  // none: every connection to the peer
};
struct ReportExternalAddrCandidate {
    Multiaddr address;
};
template <class TEvent>
using ToSwarm = std::variant<GenerateEvent<TEvent>, Dial, NotifyHandler, CloseConnections, ReportExternalAddrCandidate>;

template <class TEvent>
class NetworkBehaviour {
public:
    using Event = TEvent;
    virtual ~NetworkBehaviour() = default;

    // Addresses to try for a dial, beyond those the dialler chose; an error refuses it.
    virtual Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId connection,
                                                                              const std::optional<PeerId>& peer,
                                                                              std::span<const Multiaddr> addresses,
                                                                              Role role) {
        return std::vector<Multiaddr>{};
    }
    // The handler for a new connection, inbound or outbound; an error refuses the connection.
    virtual Result<ConnectionHandlerPtr> new_handler(const NewConnection& connection) = 0;
    virtual void on_swarm_event(const FromSwarm&) {}
    virtual void on_connection_handler_event(const PeerId&, ConnectionId, AnyValue) {}
    virtual std::optional<ToSwarm<TEvent>> poll(PollContext& cx) = 0;
};

}  // namespace p2p::swarm
