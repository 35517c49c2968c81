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
    virtual Result<ConnectionHandlerPtr> handle_established_inbound_connection(ConnectionId connection,
                                                                               const PeerId& peer,
                                                                               const Multiaddr& local_address,
                                                                               const Multiaddr& remote_address) = 0;
    virtual Result<ConnectionHandlerPtr> handle_established_outbound_connection(ConnectionId connection,
                                                                                const PeerId& peer,
                                                                                const Multiaddr& address,
                                                                                Role role) = 0;
    virtual void on_swarm_event(const FromSwarm& event) = 0;
    virtual void on_connection_handler_event(const PeerId& peer, ConnectionId connection, AnyValue event) = 0;
    virtual std::optional<ToSwarm<TEvent>> poll(PollContext& cx) = 0;
};

}  // namespace p2p::swarm
