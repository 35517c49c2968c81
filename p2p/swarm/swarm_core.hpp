// The behaviour-independent part of the swarm: listeners, dials (dial.hpp), the
// accept loops (accept_loop.hpp) and the channels to every established connection. Used only by Swarm<>, on its
// owner's task.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>
#include <vector>

#include "p2p/runtime/channel.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/swarm/accept_loop.hpp"
#include "p2p/swarm/config.hpp"
#include "p2p/swarm/connection.hpp"
#include "p2p/swarm/connection_limits.hpp"
#include "p2p/swarm/dial.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/finished_upgrade.hpp"
#include "p2p/swarm/ready_queue.hpp"
#include "p2p/swarm/upgrade.hpp"

namespace p2p::swarm {

// What the core reports to Swarm<>.
struct CoreEstablished {
    ConnectionId connection;
    PeerId peer;
    ConnectedPoint endpoint;
    std::shared_ptr<yamux::Session> session;
};
struct CoreHandlerEvent {
    PeerId peer;
    ConnectionId connection;
    AnyValue event;
};
using CoreEvent = std::variant<CoreEstablished, CoreHandlerEvent, event::ConnectionClosed, event::IncomingConnection,
                               event::IncomingConnectionError, event::OutgoingConnectionError, event::NewListenAddr,
                               event::ExpiredListenAddr, event::ListenerClosed>;

class SwarmCore {
public:
    SwarmCore(boost::asio::any_io_executor executor, PeerId local_peer, UpgradeConfig upgrade, SwarmConfig config);
    ~SwarmCore();

    const PeerId& local_peer_id() const { return local_peer_; }
    const SwarmConfig& config() const { return config_; }
    boost::asio::any_io_executor executor() const { return executor_; }

    ConnectionId next_connection_id() { return ids_->fetch_add(1); }

    Result<ListenerId> listen_on(const Multiaddr& address);
    bool remove_listener(ListenerId listener);
    std::vector<Multiaddr> listen_addresses() const;

    // Whether an address can be dialled at all: TCP on an IP address, or a name
    // when there is a resolver for it.
    Result<void> check_dialable(const Multiaddr& address) const;

    // Starts dialling `addresses` (deduplicated, in order) for connection `id`;
    // see dial.hpp.
    void start_dial(ConnectionId id, std::optional<PeerId> peer, std::vector<Multiaddr> addresses);

    // Hands an established connection its handler and starts its task.
    void start_connection(const CoreEstablished& established, ConnectionHandlerPtr handler);
    // Drops a connection whose handler could not be built.
    void refuse_connection(CoreEstablished established);

    // Delivers a command to one connection; false when that connection's buffer
    // is full (`waker` is then woken once it has room) or it is gone.
    enum class Delivery { delivered, full, gone };
    Delivery try_notify(ConnectionId connection, AnyValue& command, const rt::Waker& waker);
    void close_connection(ConnectionId connection);

    std::vector<ConnectionId> connections_of(const PeerId& peer) const;
    std::size_t num_connections(const PeerId& peer) const;
    bool is_connected(const PeerId& peer) const { return num_connections(peer) > 0; }
    std::vector<PeerId> connected_peers() const;
    const ConnectedPoint* endpoint_of(ConnectionId connection) const;

    std::optional<CoreEvent> poll(const rt::Waker& waker);

private:
    // What picks the executor of each new connection.
    std::function<boost::asio::any_io_executor()> connection_placement() const;
    struct Listener;
    struct Established {
        PeerId peer;
        ConnectedPoint endpoint;
        rt::Sender<AnyValue> commands;
        rt::Receiver<ConnectionEvent> events;
        rt::Waker events_waker;                // queues this connection as ready
        std::optional<IncomingPermit> permit;  // inbound: its share of the limits
        bool closing = false;
    };

    CoreEvent take_finished(FinishedUpgrade& finished);
    std::optional<CoreEvent> poll_connections(const rt::Waker& waker);
    event::ConnectionClosed remove_connection(std::map<ConnectionId, Established>::iterator it,
                                              std::optional<Error> cause);
    // Keeps a listener on the unspecified address at the host's interface addresses.
    void follow_listener_interfaces(Listener& listener);

    boost::asio::any_io_executor executor_;
    PeerId local_peer_;
    UpgradeConfig upgrade_;
    SwarmConfig config_;
    std::shared_ptr<std::atomic<ConnectionId>> ids_;
    std::shared_ptr<IncomingLimiter> limiter_;
    DialOptions dial_options_;
    ListenerId next_listener_ = 1;

    std::unique_ptr<rt::Sender<FinishedUpgrade>> pending_tx_;
    std::unique_ptr<rt::Receiver<FinishedUpgrade>> pending_rx_;
    std::unique_ptr<rt::Sender<ListenerEvent>> listener_tx_;
    std::unique_ptr<rt::Receiver<ListenerEvent>> listener_rx_;
    std::map<ListenerId, std::shared_ptr<Listener>> listeners_;
    std::map<ConnectionId, Established> connections_;
    std::unordered_map<PeerId, std::vector<ConnectionId>> by_peer_;
    std::size_t established_incoming_ = 0;
    // Permits of inbound connections handed to Swarm<> and not yet started or refused.
    std::map<ConnectionId, IncomingPermit> admitted_;
    std::map<ConnectionId, ConnectedPoint> pending_inbound_;
    ReadyQueue ready_;
};

}  // namespace p2p::swarm
