/*
 * Keeps listeners, in-flight upgrades and established connections, and turns their channel traffic
 * into CoreEvents one at a time. Accept loops and interface followers send ListenerEvents, while
 * dials and accept loops send FinishedUpgrade results over a second channel. Each established
 * connection gets a command channel in and an event channel out, and the event channel's waker
 * queues the connection id on ready_. poll drains listener events first, then finished upgrades,
 * then ready connections, returning the first event found. An established connection is recorded
 * only when Swarm<> calls start_connection; until then its inbound permit waits in admitted_.
 */
#include "p2p/swarm/swarm_core.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/swarm/interface_listen_addresses.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::swarm {

namespace asio = boost::asio;

// The acceptor is shared with the accept loop's source. addresses grows and shrinks as poll
// applies interface address changes.
struct SwarmCore::Listener {
    ListenerId id;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::vector<Multiaddr> addresses;
    std::shared_ptr<InterfaceFollowing> interfaces;  // set when bound to the unspecified address
};

namespace {

// Lets go of a session on its own executor, where the session's last reference
// may abort it without racing its tasks.
void drop_session(std::shared_ptr<yamux::Session> session) {
    if (!session) return;
    auto executor = session->get_executor();
    // The lambda holds the last reference here, so the reset runs later on the session's executor,
    // not in the caller.
    asio::post(executor, [session = std::move(session)]() mutable { session.reset(); });
}

}  // namespace

// ids_ is shared with every accept loop through AcceptContext, so dialled and accepted connections
// draw distinct ids from one counter starting at 1.
SwarmCore::SwarmCore(asio::any_io_executor executor, PeerId local_peer, UpgradeConfig upgrade, SwarmConfig config)
    : executor_(std::move(executor)),
      local_peer_(std::move(local_peer)),
      upgrade_(std::move(upgrade)),
      config_(std::move(config)),
      ids_(std::make_shared<std::atomic<ConnectionId>>(1)),
      limiter_(std::make_shared<IncomingLimiter>(config_.limits)) {
    // make_shared copies upgrade_ into the dial options, so later dials and accepts each hold
    // their own shared copy.
    dial_options_ = DialOptions{std::make_shared<const UpgradeConfig>(upgrade_), config_.dns_resolver,
                                connection_placement(), config_.connection_setup_timeout,
                                config_.dial_concurrency_factor};
    // Both channels hold up to 64 messages. The receivers are polled only in poll, and the senders
    // are handed out to listeners and dials.
    auto [ptx, prx] = rt::channel<FinishedUpgrade>(64);
    pending_tx_ = std::make_unique<rt::Sender<FinishedUpgrade>>(std::move(ptx));
    pending_rx_ = std::make_unique<rt::Receiver<FinishedUpgrade>>(std::move(prx));
    auto [ltx, lrx] = rt::channel<ListenerEvent>(64);
    listener_tx_ = std::make_unique<rt::Sender<ListenerEvent>>(std::move(ltx));
    listener_rx_ = std::make_unique<rt::Receiver<ListenerEvent>>(std::move(lrx));
}

std::function<asio::any_io_executor()> SwarmCore::connection_placement() const {
    if (config_.connection_executor) return config_.connection_executor;
    // Each call makes a fresh strand on the swarm's executor, unless the config supplies its own
    // placement.
    return [executor = executor_] { return asio::any_io_executor(asio::make_strand(executor)); };
}

SwarmCore::~SwarmCore() {
    // Closing the acceptors and stopping interface following is all the teardown done here;
    // connection entries are simply destroyed with the members.
    for (auto& [id, l] : listeners_) {
        boost::system::error_code ignored;
        l->acceptor->close(ignored);
        if (l->interfaces) l->interfaces->stop();
    }
}

Result<ListenerId> SwarmCore::listen_on(const Multiaddr& address) {
    auto bound = transport::listen_tcp(executor_, address);
    if (!bound) return bound.error();
    auto listener = std::make_shared<Listener>();
    // Listener ids start at 1 and are never reused.
    listener->id = next_listener_++;
    listener->acceptor = std::shared_ptr<asio::ip::tcp::acceptor>(std::move(bound->acceptor));
    listener->addresses = std::move(bound->addresses);
    listeners_[listener->id] = listener;
    follow_listener_interfaces(*listener);

    auto context = std::make_shared<const AcceptContext>(
        AcceptContext{std::make_shared<const UpgradeConfig>(upgrade_), *listener_tx_, *pending_tx_, ids_,
                      config_.connection_setup_timeout, config_.negotiation, connection_placement(), limiter_});
    rt::spawn_detached(executor_,
                       accept_loop(listener->id, listener->addresses, tcp_accept_source(listener->acceptor),
                                   std::move(context)),
                       log::target::kSwarm);
    return listener->id;
}

void SwarmCore::follow_listener_interfaces(Listener& listener) {
    boost::system::error_code ec;
    auto bound = listener.acceptor->local_endpoint(ec);
    // When the bound endpoint cannot be read, the listener keeps only the addresses it was bound
    // with.
    if (ec) return;
    auto ltx = *listener_tx_;
    auto sink = [ltx, id = listener.id](ListenAddressChange change) mutable -> asio::awaitable<void> {
        // Named, not a temporary in the co_await: g++ 12 destroys those twice.
        ListenerEvent event = change.added
                                  ? ListenerEvent{ListenerEvent::NewAddress{id, std::move(change.address)}}
                                  : ListenerEvent{ListenerEvent::ExpiredAddress{id, std::move(change.address)}};
        co_await ltx.send(std::move(event));
    };
    listener.interfaces = follow_interface_addresses(executor_, bound, listener.addresses, std::move(sink));
}

// An unknown id gives false. No ListenerClosed event is produced here.
bool SwarmCore::remove_listener(ListenerId listener) {
    auto it = listeners_.find(listener);
    if (it == listeners_.end()) return false;
    boost::system::error_code ignored;
    it->second->acceptor->close(ignored);
    if (it->second->interfaces) it->second->interfaces->stop();
    listeners_.erase(it);
    return true;
}

std::vector<Multiaddr> SwarmCore::listen_addresses() const {
    std::vector<Multiaddr> out;
    // listeners_ is ordered by id, so addresses come out in listener order.
    for (const auto& [id, l] : listeners_) out.insert(out.end(), l->addresses.begin(), l->addresses.end());
    return out;
}

Result<void> SwarmCore::check_dialable(const Multiaddr& address) const {
    return swarm::check_dialable(address, config_.dns_resolver.has_value());
}

void SwarmCore::start_dial(ConnectionId id, std::optional<PeerId> peer, std::vector<Multiaddr> addresses) {
    swarm::start_dial(executor_, dial_options_, id, std::move(peer), std::move(addresses), *pending_tx_);
}

void SwarmCore::start_connection(const CoreEstablished& established, ConnectionHandlerPtr handler) {
    const ConnectionId id = established.connection;
    // The command buffer's size decides when try_notify returns Delivery::full, and the event
    // buffer's size bounds how far a connection can run ahead of poll.
    auto [ctx, crx] = rt::channel<AnyValue>(config_.notify_handler_buffer_size);
    auto [etx, erx] = rt::channel<ConnectionEvent>(config_.per_connection_event_buffer_size);
    Established entry{established.peer, established.endpoint, std::move(ctx), std::move(erx), ready_.waker_for(id),
                      std::nullopt};
    // An inbound permit moves from admitted_ into the entry and lives as long as it, until
    // remove_connection drops the entry. Dialled connections have no permit.
    if (auto admitted = admitted_.find(id); admitted != admitted_.end()) {
        entry.permit.emplace(std::move(admitted->second));
        admitted_.erase(admitted);
    }
    if (entry.endpoint.role == Role::listener) ++established_incoming_;
    auto& ids = by_peer_[entry.peer];
    // Insertion at upper_bound keeps each peer's ids ascending: ids {3, 7} plus 5 give {3, 5, 7}.
    // connected_peers and NotifyHandler rely on front() being the lowest.
    ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
    connections_.emplace(id, std::move(entry));
    // Queued once up front, so poll_connections visits the connection and its first poll_receive
    // registers events_waker.
    ready_.push(id);  // its first poll registers its waker
    spawn_connection(established.session, std::move(handler), ConnectionChannels{std::move(crx), std::move(etx)},
                     config_);
}

// Dropping the last reference aborts the session and closes the connection.
void SwarmCore::refuse_connection(CoreEstablished established) {
    // Releases the permit of an inbound connection held since take_finished.
    admitted_.erase(established.connection);
    drop_session(std::move(established.session));
}

SwarmCore::Delivery SwarmCore::try_notify(ConnectionId connection, AnyValue& command, const rt::Waker& waker) {
    auto it = connections_.find(connection);
    // A closing connection counts as gone, even though its entry stays until its end is polled.
    if (it == connections_.end() || it->second.closing) return Delivery::gone;
    auto& tx = it->second.commands;
    if (tx.try_send(command)) return Delivery::delivered;
    if (tx.is_closed()) return Delivery::gone;
    // poll_ready registers the waker; if room appeared meanwhile, one more send is tried, and full
    // is returned with the waker left registered.
    if (tx.poll_ready(waker)) return tx.try_send(command) ? Delivery::delivered : Delivery::full;
    return Delivery::full;
}

void SwarmCore::close_connection(ConnectionId connection) {
    auto it = connections_.find(connection);
    // Repeated calls and unknown ids return early. The entry stays in connections_ and by_peer_
    // until its ConnectionEnded arrives.
    if (it == connections_.end() || it->second.closing) return;
    it->second.closing = true;
    // The connection task sees its command channel close and ends itself.
    auto [dead_tx, dead_rx] = rt::channel<AnyValue>(1);
    it->second.commands = std::move(dead_tx);
}

std::vector<ConnectionId> SwarmCore::connections_of(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? std::vector<ConnectionId>{} : it->second;
}

std::size_t SwarmCore::num_connections(const PeerId& peer) const {
    auto it = by_peer_.find(peer);
    return it == by_peer_.end() ? 0 : it->second.size();
}

// In the order of each peer's oldest connection.
std::vector<PeerId> SwarmCore::connected_peers() const {
    // For peer A with ids {4, 9} and peer B with {2}, the result is [B, A]. remove_connection
    // erases empty lists, so front() is always valid.
    std::vector<std::pair<ConnectionId, const PeerId*>> firsts;
    firsts.reserve(by_peer_.size());
    for (const auto& [peer, ids] : by_peer_) firsts.emplace_back(ids.front(), &peer);
    std::sort(firsts.begin(), firsts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<PeerId> out;
    out.reserve(firsts.size());
    for (const auto& [id, peer] : firsts) out.push_back(*peer);
    return out;
}

const ConnectedPoint* SwarmCore::endpoint_of(ConnectionId connection) const {
    auto it = connections_.find(connection);
    return it == connections_.end() ? nullptr : &it->second.endpoint;
}

std::optional<CoreEvent> SwarmCore::poll(const rt::Waker& waker) {
    // Listener events take priority, and each call returns at most one event.
    auto listener_event = listener_rx_->poll_receive(waker);
    if (auto* e = std::get_if<0>(&listener_event)) {
        if (auto* a = std::get_if<ListenerEvent::NewAddress>(&e->value)) {
            if (auto it = listeners_.find(a->listener); it != listeners_.end()) {
                auto& known = it->second->addresses;
                // The address is added only when not already known, but the event is returned even
                // for a duplicate or an unknown listener.
                if (std::find(known.begin(), known.end(), a->address) == known.end()) known.push_back(a->address);
            }
            return event::NewListenAddr{a->listener, std::move(a->address)};
        }
        if (auto* x = std::get_if<ListenerEvent::ExpiredAddress>(&e->value)) {
            if (auto it = listeners_.find(x->listener); it != listeners_.end()) std::erase(it->second->addresses, x->address);
            return event::ExpiredListenAddr{x->listener, std::move(x->address)};
        }
        if (auto* in = std::get_if<ListenerEvent::Incoming>(&e->value)) {
            // The endpoint is remembered until take_finished erases it.
            pending_inbound_[in->id] = ConnectedPoint{Role::listener, in->remote, in->local};
            return event::IncomingConnection{in->id, std::move(in->local), std::move(in->remote)};
        }
        auto& closed = std::get<ListenerEvent::Closed>(e->value);
        return event::ListenerClosed{closed.listener, std::move(closed.error)};
    }

    auto pending = pending_rx_->poll_receive(waker);
    if (auto* p = std::get_if<0>(&pending)) return take_finished(*p);

    return poll_connections(waker);
}

CoreEvent SwarmCore::take_finished(FinishedUpgrade& p) {
    pending_inbound_.erase(p.id);
    // The handshake ends on success and on failure alike.
    if (p.permit) p.permit->end_handshake();
    // A connection to ourselves becomes a failure for both dialled and accepted connections.
    if (p.outcome && p.outcome->remote_peer == local_peer_) p.outcome = fail("connected to the local peer itself");
    if (!p.outcome) {
        if (p.inbound)
            return event::IncomingConnectionError{p.id, p.endpoint.local_address, p.endpoint.remote_address,
                                                  std::move(p.outcome).error()};
        return event::OutgoingConnectionError{p.id, p.expected, std::move(p.outcome).error()};
    }
    auto& up = *p.outcome;
    if (p.inbound) {
        // The limits are checked against started inbound connections and the peer's current count.
        auto refusal = established_incoming_refusal(config_.limits, established_incoming_, num_connections(up.remote_peer));
        if (refusal) {
            log::debug(log::target::kSwarm, "refused an inbound connection of {} from {}: {}", up.remote_peer.to_string(),
                       p.endpoint.remote_address.to_string(), *refusal);
            drop_session(std::move(up.session));
            return event::IncomingConnectionError{p.id, p.endpoint.local_address, p.endpoint.remote_address,
                                                  Error(*refusal, std::make_error_code(std::errc::connection_refused))};
        }
        // The permit waits here until Swarm<> either starts or refuses the connection.
        if (p.permit) admitted_.emplace(p.id, std::move(*p.permit));
    }
    return CoreEstablished{p.id, up.remote_peer, std::move(p.endpoint), std::move(up.session)};
}

event::ConnectionClosed SwarmCore::remove_connection(std::map<ConnectionId, Established>::iterator it,
                                                     std::optional<Error> cause) {
    const ConnectionId id = it->first;
    // Moved out before the erase, so the permit is released when gone goes out of scope at return.
    Established gone = std::move(it->second);
    connections_.erase(it);
    if (gone.endpoint.role == Role::listener) --established_incoming_;
    if (auto peer = by_peer_.find(gone.peer); peer != by_peer_.end()) {
        std::erase(peer->second, id);
        if (peer->second.empty()) by_peer_.erase(peer);
    }
    // Counted after removal: a peer with two connections that loses one reports 1.
    return event::ConnectionClosed{gone.peer, id, std::move(gone.endpoint), num_connections(gone.peer),
                                   std::move(cause)};
}

// Visits only connections that woke since they were last looked at; one that
// delivered an event goes to the back of the line, so a busy one cannot starve
// the rest.
std::optional<CoreEvent> SwarmCore::poll_connections(const rt::Waker& waker) {
    // ready_ wakes the swarm's waker whenever any connection's waker queues its id.
    ready_.set_waker(waker);
    while (auto id = ready_.pop()) {
        auto it = connections_.find(*id);
        if (it == connections_.end()) continue;  // closed since it was queued
        auto next = it->second.events.poll_receive(it->second.events_waker);
        if (std::holds_alternative<rt::Empty>(next)) continue;  // its waker is registered again
        if (auto* ev = std::get_if<0>(&next)) {
            if (auto* h = std::get_if<HandlerEventOut>(ev)) {
                // Pushed back because the channel may hold more events, and at the back so others
                // go first.
                ready_.push(*id);
                return CoreHandlerEvent{it->second.peer, *id, std::move(h->event)};
            }
            // A connection's last event is ConnectionEnded; its entry is removed and its id is not
            // queued again.
            return remove_connection(it, std::move(std::get<ConnectionEnded>(*ev).cause));
        }
        // The task ended without its last event (it cannot, but be safe).
        return remove_connection(it, Error("connection task ended"));
    }
    return std::nullopt;
}

}  // namespace p2p::swarm
