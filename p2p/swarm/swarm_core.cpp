#include "p2p/swarm/swarm_core.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/swarm/interface_listen_addresses.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/swarm/accept_backoff.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::swarm {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

struct SwarmCore::Pending {
    ConnectionId id;
    bool inbound;
    ConnectedPoint endpoint;
    std::optional<PeerId> expected;
    Result<Upgraded> outcome;
    std::optional<IncomingPermit> permit;  // inbound only
};

struct SwarmCore::ListenerEvent {
    struct NewAddress {
        ListenerId listener;
        Multiaddr address;
    };
    struct Incoming {
        ConnectionId id;
        Multiaddr local;
        Multiaddr remote;
    };
    struct Closed {
        ListenerId listener;
        std::optional<Error> error;
    };
    struct ExpiredAddress {
        ListenerId listener;
        Multiaddr address;
    };
    std::variant<NewAddress, Incoming, Closed, ExpiredAddress> value;
};

struct SwarmCore::Listener {
    ListenerId id;
    std::shared_ptr<asio::ip::tcp::acceptor> acceptor;
    std::vector<Multiaddr> addresses;
    std::shared_ptr<InterfaceFollowing> interfaces;  // set when bound to the unspecified address
};

struct SwarmCore::AcceptContext {
    std::shared_ptr<const UpgradeConfig> upgrade;
    rt::Sender<ListenerEvent> events;
    rt::Sender<Pending> done;
    std::shared_ptr<std::atomic<ConnectionId>> ids;
    std::chrono::milliseconds timeout;
    std::function<asio::any_io_executor()> place;
    std::shared_ptr<IncomingLimiter> limiter;
};

// A dial of one connection: its addresses, tried by a few workers at once.
struct DialState {
    std::vector<Multiaddr> addresses;
    std::size_t next = 0;
    std::size_t running = 0;
    bool finished = false;
    std::optional<Error> last_error;
};

// What every dial worker of one dial shares, besides its state.
struct DialContext {
    std::shared_ptr<DialState> state;
    std::shared_ptr<const UpgradeConfig> upgrade;
    std::optional<transport::DnsResolver> resolver;
    std::function<asio::any_io_executor()> connection_executor;
    std::chrono::milliseconds timeout;
};

namespace {

// Runs `task` with a time bound; a late task fails with a timeout error.
template <class T>
asio::awaitable<Result<T>> bounded(asio::awaitable<Result<T>> task, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return fail(Error(std::make_error_code(std::errc::timed_out)).context("connection set-up timed out"));
}

// Puts the addresses a name stood for next in line, so they are dialled like
// given ones, and skips those already listed.
void enqueue_resolved(DialState& state, std::vector<Multiaddr> resolved) {
    auto at = state.addresses.begin() + static_cast<std::ptrdiff_t>(state.next);
    for (auto& a : resolved) {
        if (transport::DnsResolver::needs_resolution(a)) continue;  // cannot happen; never loop
        if (std::find(state.addresses.begin(), state.addresses.end(), a) != state.addresses.end()) continue;
        at = state.addresses.insert(at, std::move(a)) + 1;
    }
}

asio::awaitable<Result<std::vector<Multiaddr>>> resolve_for_dial(const DialContext& context, Multiaddr address) {
    if (!context.resolver) co_return fail("no DNS resolver to dial " + address.to_string());
    const std::string text = address.to_string();
    auto resolved = co_await bounded(context.resolver->resolve(std::move(address)), context.timeout);
    if (!resolved) co_return resolved.error().context("Failed to resolve " + text);
    co_return resolved;
}

asio::awaitable<Result<std::pair<Upgraded, ConnectedPoint>>> dial_and_upgrade(const DialContext& context,
                                                                              Multiaddr address,
                                                                              std::optional<PeerId> expected) {
    auto tcp = co_await transport::dial_tcp(context.connection_executor(), address);
    if (!tcp) co_return tcp.error().context("Failed to connect to " + address.to_string());
    ConnectedPoint endpoint{Role::dialer, address, tcp->local_address};
    auto socket_strand = tcp->stream->get_executor();
    auto up = co_await asio::co_spawn(
        socket_strand, upgrade_outbound(ByteStreamPtr(std::move(tcp->stream)), *context.upgrade, std::move(expected)),
        asio::use_awaitable);
    if (!up) co_return up.error();
    co_return std::pair{std::move(*up), std::move(endpoint)};
}

// Lets go of a session on its own executor, where the session's last reference
// may abort it without racing its tasks.
void drop_session(std::shared_ptr<yamux::Session> session) {
    if (!session) return;
    auto executor = session->get_executor();
    asio::post(executor, [session = std::move(session)]() mutable { session.reset(); });
}

}  // namespace

// One of the dial's workers: takes the next address until one connects or
// none is left; the last worker to give up reports the failure.
asio::awaitable<void> SwarmCore::dial_worker(std::shared_ptr<const DialContext> context, rt::Sender<Pending> done_tx,
                                             ConnectionId id, std::optional<PeerId> peer) {
    DialState& state = *context->state;
    ++state.running;
    while (!state.finished && state.next < state.addresses.size()) {
        Multiaddr address = state.addresses[state.next++];
        if (transport::DnsResolver::needs_resolution(address)) {
            auto resolved = co_await resolve_for_dial(*context, std::move(address));
            if (state.finished) break;
            if (!resolved) {
                state.last_error = resolved.error();
                continue;
            }
            enqueue_resolved(state, std::move(*resolved));
            continue;
        }
        std::optional<PeerId> expected = peer ? peer : address.peer_id();
        auto outcome = co_await bounded(dial_and_upgrade(*context, std::move(address), expected), context->timeout);
        if (state.finished) break;  // another address won; drop this one
        if (outcome) {
            state.finished = true;
            auto [upgraded, endpoint] = std::move(*outcome);
            Pending done{id, false, std::move(endpoint), expected, std::move(upgraded), std::nullopt};
            co_await done_tx.send(std::move(done));
            co_return;
        }
        state.last_error = outcome.error();
    }
    if (--state.running == 0 && !state.finished) {
        state.finished = true;
        Error error = state.last_error ? *state.last_error : Error("no address to dial");
        Pending done{id, false, ConnectedPoint{}, peer, fail(std::move(error)), std::nullopt};
        co_await done_tx.send(std::move(done));
    }
}

SwarmCore::SwarmCore(asio::any_io_executor executor, PeerId local_peer, UpgradeConfig upgrade, SwarmConfig config)
    : executor_(std::move(executor)),
      local_peer_(std::move(local_peer)),
      upgrade_(std::move(upgrade)),
      config_(std::move(config)),
      ids_(std::make_shared<std::atomic<ConnectionId>>(1)),
      limiter_(std::make_shared<IncomingLimiter>(config_.limits)) {
    auto [ptx, prx] = rt::channel<Pending>(64);
    pending_tx_ = std::make_unique<rt::Sender<Pending>>(std::move(ptx));
    pending_rx_ = std::make_unique<rt::Receiver<Pending>>(std::move(prx));
    auto [ltx, lrx] = rt::channel<ListenerEvent>(64);
    listener_tx_ = std::make_unique<rt::Sender<ListenerEvent>>(std::move(ltx));
    listener_rx_ = std::make_unique<rt::Receiver<ListenerEvent>>(std::move(lrx));
}

std::function<asio::any_io_executor()> SwarmCore::connection_placement() const {
    if (config_.connection_executor) return config_.connection_executor;
    return [executor = executor_] { return asio::any_io_executor(asio::make_strand(executor)); };
}

SwarmCore::~SwarmCore() {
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
    listener->id = next_listener_++;
    listener->acceptor = std::shared_ptr<asio::ip::tcp::acceptor>(std::move(bound->acceptor));
    listener->addresses = std::move(bound->addresses);
    listeners_[listener->id] = listener;
    follow_listener_interfaces(*listener);

    auto context = std::make_shared<const AcceptContext>(
        AcceptContext{std::make_shared<const UpgradeConfig>(upgrade_), *listener_tx_, *pending_tx_, ids_,
                      config_.connection_setup_timeout, connection_placement(), limiter_});
    rt::spawn_detached(executor_, accept_loop(listener, std::move(context)), log::target::kSwarm);
    return listener->id;
}

void SwarmCore::follow_listener_interfaces(Listener& listener) {
    boost::system::error_code ec;
    auto bound = listener.acceptor->local_endpoint(ec);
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

// Accepts until the listener is closed. Each connection is admitted against
// the limits before anything else: a refused one is closed at once, with
// nothing sent. When accept fails for lack of descriptors or memory the
// connection stays queued in the kernel, so the loop pauses instead of retrying.
asio::awaitable<void> SwarmCore::accept_loop(std::shared_ptr<Listener> listener,
                                             std::shared_ptr<const AcceptContext> context) {
    for (const auto& a : listener->addresses) {
        ListenerEvent event{ListenerEvent::NewAddress{listener->id, a}};
        co_await context->events.send(std::move(event));
    }
    const std::string where = listener->addresses.empty() ? "a listener" : listener->addresses.front().to_string();
    AcceptBackoff backoff;
    asio::steady_timer pause(listener->acceptor->get_executor());
    for (;;) {
        auto accepted = co_await transport::accept_tcp(*listener->acceptor, context->place());
        if (!accepted) {
            if (!listener->acceptor->is_open()) {
                ListenerEvent event{ListenerEvent::Closed{listener->id, std::nullopt}};
                co_await context->events.send(std::move(event));
                co_return;
            }
            auto wait = backoff.on_failure(accepted.error().code());
            if (!wait) {
                // E.g. the caller reset the connection before we took it.
                log::debug(log::target::kSwarm, "dropped a failed accept on {}: {}", where, accepted.error().describe());
                continue;
            }
            if (wait->episode_started)
                log::warn(log::target::kSwarm, "accept on {} failed: {}; pausing between tries (up to a second) until one works",
                          where, accepted.error().describe());
            pause.expires_after(wait->delay);
            (void)co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
            continue;
        }
        if (backoff.on_success()) log::info(log::target::kSwarm, "accepting on {} again", where);
        auto permit = context->limiter->admit(accepted->remote_address);
        if (!permit) {
            log::debug(log::target::kSwarm, "refused an inbound connection from {}: {}",
                       accepted->remote_address.to_string(), permit.error().describe());
            continue;  // the socket closes with `accepted`
        }
        ConnectionId id = context->ids->fetch_add(1);
        ConnectedPoint endpoint{Role::listener, accepted->remote_address, accepted->local_address};
        ListenerEvent incoming{ListenerEvent::Incoming{id, endpoint.local_address, endpoint.remote_address}};
        co_await context->events.send(std::move(incoming));
        auto strand = accepted->stream->get_executor();
        rt::spawn_detached(strand,
                           upgrade_incoming(context, ByteStreamPtr(std::move(accepted->stream)), id,
                                            std::move(endpoint), std::move(*permit)),
                           log::target::kSwarm);
    }
}

asio::awaitable<void> SwarmCore::upgrade_incoming(std::shared_ptr<const AcceptContext> context, ByteStreamPtr stream,
                                                  ConnectionId id, ConnectedPoint endpoint, IncomingPermit permit) {
    auto outcome = co_await bounded(upgrade_inbound(std::move(stream), *context->upgrade), context->timeout);
    Pending done{id, true, std::move(endpoint), std::nullopt, std::move(outcome), std::move(permit)};
    co_await context->done.send(std::move(done));
}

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
    for (const auto& [id, l] : listeners_) out.insert(out.end(), l->addresses.begin(), l->addresses.end());
    return out;
}

Result<void> SwarmCore::check_dialable(const Multiaddr& address) const {
    if (transport::DnsResolver::needs_resolution(address)) {
        if (!config_.dns_resolver) return fail("no DNS resolver to dial " + address.to_string());
        return {};
    }
    if (auto endpoint = transport::tcp_endpoint(address); !endpoint) return endpoint.error();
    return {};
}

void SwarmCore::start_dial(ConnectionId id, std::optional<PeerId> peer, std::vector<Multiaddr> addresses) {
    auto state = std::make_shared<DialState>();
    for (auto& a : addresses)
        if (std::find(state->addresses.begin(), state->addresses.end(), a) == state->addresses.end())
            state->addresses.push_back(std::move(a));
    auto context = std::make_shared<const DialContext>(DialContext{state, std::make_shared<const UpgradeConfig>(upgrade_),
                                                                   config_.dns_resolver, connection_placement(),
                                                                   config_.connection_setup_timeout});
    auto strand = asio::make_strand(executor_);
    std::size_t workers = std::max<std::size_t>(1, std::min(config_.dial_concurrency_factor, state->addresses.size()));
    for (std::size_t w = 0; w < workers; ++w)
        rt::spawn_detached(strand, dial_worker(context, *pending_tx_, id, peer), log::target::kSwarm);
}

void SwarmCore::start_connection(const CoreEstablished& established, ConnectionHandlerPtr handler) {
    const ConnectionId id = established.connection;
    auto [ctx, crx] = rt::channel<AnyValue>(config_.notify_handler_buffer_size);
    auto [etx, erx] = rt::channel<ConnectionEvent>(config_.per_connection_event_buffer_size);
    Established entry{established.peer, established.endpoint, std::move(ctx), std::move(erx), ready_.waker_for(id),
                      std::nullopt};
    if (auto admitted = admitted_.find(id); admitted != admitted_.end()) {
        entry.permit.emplace(std::move(admitted->second));
        admitted_.erase(admitted);
    }
    if (entry.endpoint.role == Role::listener) ++established_incoming_;
    auto& ids = by_peer_[entry.peer];
    ids.insert(std::upper_bound(ids.begin(), ids.end(), id), id);
    connections_.emplace(id, std::move(entry));
    ready_.push(id);  // its first poll registers its waker
    spawn_connection(established.session, std::move(handler), ConnectionChannels{std::move(crx), std::move(etx)},
                     config_);
}

// Dropping the last reference aborts the session and closes the connection.
void SwarmCore::refuse_connection(CoreEstablished established) {
    admitted_.erase(established.connection);
    drop_session(std::move(established.session));
}

SwarmCore::Delivery SwarmCore::try_notify(ConnectionId connection, AnyValue& command, const rt::Waker& waker) {
    auto it = connections_.find(connection);
    if (it == connections_.end() || it->second.closing) return Delivery::gone;
    auto& tx = it->second.commands;
    if (tx.try_send(command)) return Delivery::delivered;
    if (tx.is_closed()) return Delivery::gone;
    if (tx.poll_ready(waker)) return tx.try_send(command) ? Delivery::delivered : Delivery::full;
    return Delivery::full;
}

void SwarmCore::close_connection(ConnectionId connection) {
    auto it = connections_.find(connection);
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
    auto listener_event = listener_rx_->poll_receive(waker);
    if (auto* e = std::get_if<0>(&listener_event)) {
        if (auto* a = std::get_if<ListenerEvent::NewAddress>(&e->value)) {
            if (auto it = listeners_.find(a->listener); it != listeners_.end()) {
                auto& known = it->second->addresses;
                if (std::find(known.begin(), known.end(), a->address) == known.end()) known.push_back(a->address);
            }
            return event::NewListenAddr{a->listener, std::move(a->address)};
        }
        if (auto* x = std::get_if<ListenerEvent::ExpiredAddress>(&e->value)) {
            if (auto it = listeners_.find(x->listener); it != listeners_.end()) std::erase(it->second->addresses, x->address);
            return event::ExpiredListenAddr{x->listener, std::move(x->address)};
        }
        if (auto* in = std::get_if<ListenerEvent::Incoming>(&e->value)) {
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

CoreEvent SwarmCore::take_finished(Pending& p) {
    pending_inbound_.erase(p.id);
    if (p.permit) p.permit->end_handshake();
    if (p.outcome && p.outcome->remote_peer == local_peer_) p.outcome = fail("connected to the local peer itself");
    if (!p.outcome) {
        if (p.inbound)
            return event::IncomingConnectionError{p.id, p.endpoint.local_address, p.endpoint.remote_address,
                                                  std::move(p.outcome).error()};
        return event::OutgoingConnectionError{p.id, p.expected, std::move(p.outcome).error()};
    }
    auto& up = *p.outcome;
    if (p.inbound) {
        auto refusal = established_incoming_refusal(config_.limits, established_incoming_, num_connections(up.remote_peer));
        if (refusal) {
            log::debug(log::target::kSwarm, "refused an inbound connection of {} from {}: {}", up.remote_peer.to_string(),
                       p.endpoint.remote_address.to_string(), *refusal);
            drop_session(std::move(up.session));
            return event::IncomingConnectionError{p.id, p.endpoint.local_address, p.endpoint.remote_address,
                                                  Error(*refusal, std::make_error_code(std::errc::connection_refused))};
        }
        if (p.permit) admitted_.emplace(p.id, std::move(*p.permit));
    }
    return CoreEstablished{p.id, up.remote_peer, std::move(p.endpoint), std::move(up.session)};
}

event::ConnectionClosed SwarmCore::remove_connection(std::map<ConnectionId, Established>::iterator it,
                                                     std::optional<Error> cause) {
    const ConnectionId id = it->first;
    Established gone = std::move(it->second);
    connections_.erase(it);
    if (gone.endpoint.role == Role::listener) --established_incoming_;
    if (auto peer = by_peer_.find(gone.peer); peer != by_peer_.end()) {
        std::erase(peer->second, id);
        if (peer->second.empty()) by_peer_.erase(peer);
    }
    return event::ConnectionClosed{gone.peer, id, std::move(gone.endpoint), num_connections(gone.peer),
                                   std::move(cause)};
}

// Visits only connections that woke since they were last looked at; one that
// delivered an event goes to the back of the line, so a busy one cannot starve
// the rest.
std::optional<CoreEvent> SwarmCore::poll_connections(const rt::Waker& waker) {
    ready_.set_waker(waker);
    while (auto id = ready_.pop()) {
        auto it = connections_.find(*id);
        if (it == connections_.end()) continue;  // closed since it was queued
        auto next = it->second.events.poll_receive(it->second.events_waker);
        if (std::holds_alternative<rt::Empty>(next)) continue;  // its waker is registered again
        if (auto* ev = std::get_if<0>(&next)) {
            if (auto* h = std::get_if<HandlerEventOut>(ev)) {
                ready_.push(*id);
                return CoreHandlerEvent{it->second.peer, *id, std::move(h->event)};
            }
            return remove_connection(it, std::move(std::get<ConnectionEnded>(*ev).cause));
        }
        // The task ended without its last event (it cannot, but be safe).
        return remove_connection(it, Error("connection task ended"));
    }
    return std::nullopt;
}

}  // namespace p2p::swarm
