// The swarm: owns the transport, the listeners, every connection and the one
// behaviour that drives them. Its owner awaits `next()` (or polls `poll_next`);
// the swarm does its bookkeeping only then, so an owner that stops awaiting it
// holds back the network.
#pragma once

#include <boost/asio/async_result.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <type_traits>

#include "p2p/log/log.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/events.hpp"
#include "p2p/swarm/swarm_core.hpp"
#include "p2p/transport/tcp_transport.hpp"

namespace p2p::swarm {

// Couples a SwarmCore with one behaviour and turns both into the events its owner receives.
// poll_next serves queued_ first, then repeatedly tries a blocked command, the behaviour and the
// core. Behaviour actions are handled in handle_action and core events in handle_core; each of
// these may return an event for the owner, tell the behaviour through on_swarm_event, or both.
template <class TBehaviour>
class Swarm {
public:
    using Event = typename TBehaviour::Event;
    using SwarmEventT = event::SwarmEvent<Event>;

    // notify_ starts with no waiting task; dial() and any holder of waker() wake it, and next()
    // parks on it.
    Swarm(boost::asio::any_io_executor executor, PeerId local_peer, UpgradeConfig upgrade, SwarmConfig config,
          std::unique_ptr<TBehaviour> behaviour)
        : core_(executor, std::move(local_peer), std::move(upgrade), std::move(config)),
          behaviour_(std::move(behaviour)),
          notify_() {}

    // Declaring the move constructor deleted also suppresses the implicit copy constructor, so a
    // Swarm can be neither moved nor copied.
    Swarm(Swarm&&) = delete;

    TBehaviour& behaviour() { return *behaviour_; }
    const PeerId& local_peer_id() const { return core_.local_peer_id(); }
    boost::asio::any_io_executor executor() const { return core_.executor(); }

    Result<ListenerId> listen_on(const Multiaddr& address) {
        auto id = core_.listen_on(address);
        // Only the behaviour hears of the new listener here; its addresses reach the owner later,
        // as events from the core's poll.
        if (id) behaviour_->on_swarm_event(FromSwarm{NewListener{*id}});
        return id;
    }
    std::vector<Multiaddr> listen_addresses() const { return core_.listen_addresses(); }

    // Starts a dial; errors that show before any connection attempt come back here.
    Result<void> dial(DialOpts opts) {
        // These two checks return before a connection id is taken, so the behaviour gets no
        // DialFailure for them. DialOpts::to_address sets even_if_connected, so it skips the first
        // check.
        if (opts.peer && !opts.even_if_connected && core_.is_connected(*opts.peer))
            return fail("already connected to " + opts.peer->to_string());
        if (opts.peer && *opts.peer == core_.local_peer_id()) return fail("cannot dial the local peer");
        // The id is taken before the behaviour is asked, so handle_pending_outbound_connection and
        // any DialFailure name the same connection that start_dial later reports on.
        ConnectionId id = core_.next_connection_id();
        std::vector<Multiaddr> addresses = opts.addresses;
        if (opts.peer) {
            // The behaviour is consulted only for a known peer; it may add addresses or refuse the
            // dial, and a refusal is reported back to it as a DialFailure.
            auto more = behaviour_->handle_pending_outbound_connection(id, opts.peer, opts.addresses, Role::dialer);
            if (!more) {
                behaviour_->on_swarm_event(FromSwarm{DialFailure{opts.peer, id, more.error()}});
                return more.error();
            }
            // The caller's addresses stay in front and the behaviour's follow them.
            addresses.insert(addresses.end(), std::make_move_iterator(more->begin()),
                             std::make_move_iterator(more->end()));
        }
        if (addresses.empty()) {
            Error error("no addresses to dial");
            behaviour_->on_swarm_event(FromSwarm{DialFailure{opts.peer, id, error}});
            return error;
        }
        // With two or more addresses none is checked here, and all of them go to start_dial.
        if (addresses.size() == 1) {
            if (auto usable = core_.check_dialable(addresses.front()); !usable) {
                behaviour_->on_swarm_event(FromSwarm{DialFailure{opts.peer, id, usable.error()}});
                return usable.error().context("Unsupported address");
            }
        }
        core_.start_dial(id, opts.peer, std::move(addresses));
        // The Dialing event is queued rather than returned, and the wake lets a task parked in
        // next() pick it up.
        queued_.push_back(event::Dialing{opts.peer, id});
        notify_.notify();
        return {};
    }

    bool is_connected(const PeerId& peer) const { return core_.is_connected(peer); }
    std::vector<PeerId> connected_peers() const { return core_.connected_peers(); }
    void disconnect(const PeerId& peer) {
        // close_connection only marks each connection closing, so is_connected stays true for the
        // peer until every ConnectionEnded has been polled. connections_of returns a copy, so
        // closing while iterating is fine.
        for (auto id : core_.connections_of(peer)) core_.close_connection(id);
    }

    // The next event, or none when nothing is ready (the waker is then woken).
    std::optional<SwarmEventT> poll_next(const rt::Waker& waker) {
        // Queued events go out before any source is polled.
        if (!queued_.empty()) {
            auto e = std::move(queued_.front());
            queued_.pop_front();
            return e;
        }
        PollContext pcx{waker, core_.executor()};
        // Each round polls every source with the caller's waker. nullopt is returned only after a
        // round with no progress, when each source has registered the waker.
        for (;;) {
            bool progressed = false;
            // A command that found its connection's buffer full goes first; the
            // behaviour is not polled until it is delivered.
            if (blocked_) {
                // Both delivered and gone clear the slot; gone drops the command.
                auto d = core_.try_notify(blocked_->connection, blocked_->command, waker);
                if (d != SwarmCore::Delivery::full) {
                    blocked_.reset();
                    progressed = true;
                }
            }
            // While a command is blocked the behaviour is skipped, but the core is still polled,
            // so connection events keep flowing.
            if (!blocked_) {
                if (auto action = behaviour_->poll(pcx)) {
                    if (auto e = handle_action(std::move(*action), waker)) return e;
                    progressed = true;
                }
            }
            if (auto core_event = core_.poll(waker)) {
                if (auto e = handle_core(std::move(*core_event))) return e;
                progressed = true;
            }
            // Catches events that dial() queued while handling an action.
            if (!queued_.empty()) {
                auto e = std::move(queued_.front());
                queued_.pop_front();
                return e;
            }
            if (!progressed) return std::nullopt;
        }
    }

    // Each wake re-runs poll_next with notify_'s waker, so any source that registered it resumes
    // this coroutine.
    boost::asio::awaitable<SwarmEventT> next() {
        for (;;) {
            if (auto e = poll_next(notify_.waker())) co_return std::move(*e);
            co_await notify_.wait();
        }
    }

    rt::Waker waker() const { return notify_.waker(); }

private:
    struct Blocked {
        ConnectionId connection;
        AnyValue command;
    };

    std::optional<SwarmEventT> handle_action(ToSwarm<Event> action, const rt::Waker& waker) {
        if (auto* g = std::get_if<GenerateEvent<Event>>(&action)) return SwarmEventT{event::Behaviour<Event>{std::move(g->event)}};
        if (auto* d = std::get_if<Dial>(&action)) {
            (void)dial(std::move(d->opts));
            return std::nullopt;
        }
        if (auto* n = std::get_if<NotifyHandler>(&action)) {
            // Without a connection id, the command goes to the peer's lowest connection id, since
            // connections_of is kept in ascending order.
            std::optional<ConnectionId> target = n->connection;
            if (!target) {
                auto ids = core_.connections_of(n->peer);
                if (!ids.empty()) target = ids.front();
            }
            if (!target) return std::nullopt;  // no connection: the command is dropped
            // Only one command can wait at a time, because handle_action runs only when blocked_
            // is empty.
            if (core_.try_notify(*target, n->command, waker) == SwarmCore::Delivery::full)
                blocked_ = Blocked{*target, std::move(n->command)};
            return std::nullopt;
        }
        if (auto* c = std::get_if<CloseConnections>(&action)) {
            if (c->connection)
                core_.close_connection(*c->connection);
            else
                disconnect(c->peer);
            return std::nullopt;
        }
        // The candidate reaches only the behaviour; the owner gets no event. Action kinds not
        // matched above are ignored.
        if (auto* x = std::get_if<ReportExternalAddrCandidate>(&action))
            behaviour_->on_swarm_event(FromSwarm{NewExternalAddrCandidate{x->address}});
        return std::nullopt;
    }

    std::optional<SwarmEventT> handle_core(CoreEvent ev) {
        if (auto* est = std::get_if<CoreEstablished>(&ev)) {
            // If the behaviour cannot build a handler, the connection is refused silently: neither
            // the behaviour nor the owner hears of it.
            Result<ConnectionHandlerPtr> handler =
                behaviour_->new_handler(NewConnection{est->connection, est->peer, est->endpoint});
            if (!handler) {
                core_.refuse_connection(std::move(*est));
                return std::nullopt;
            }
            // Counted before start_connection adds this connection. The behaviour gets the number
            // of other connections and the owner the total; for a first connection that is 0 and
            // 1.
            std::size_t others = core_.num_connections(est->peer);
            core_.start_connection(*est, std::move(*handler));
            behaviour_->on_swarm_event(FromSwarm{ConnectionEstablished{est->peer, est->connection, est->endpoint, others}});
            return SwarmEventT{event::ConnectionEstablished{est->peer, est->connection, est->endpoint, others + 1}};
        }
        if (auto* h = std::get_if<CoreHandlerEvent>(&ev)) {
            behaviour_->on_connection_handler_event(h->peer, h->connection, std::move(h->event));
            return std::nullopt;
        }
        if (auto* closed = std::get_if<event::ConnectionClosed>(&ev)) {
            behaviour_->on_swarm_event(FromSwarm{ConnectionClosed{closed->peer, closed->connection, closed->endpoint,
                                                                  closed->num_established}});
            return SwarmEventT{std::move(*closed)};
        }
        if (auto* out = std::get_if<event::OutgoingConnectionError>(&ev)) {
            behaviour_->on_swarm_event(FromSwarm{DialFailure{out->peer, out->connection, out->error}});
            return SwarmEventT{std::move(*out)};
        }
        if (auto* in = std::get_if<event::IncomingConnectionError>(&ev)) {
            behaviour_->on_swarm_event(
                FromSwarm{ListenFailure{in->connection, in->local_address, in->remote_address, in->error}});
            return SwarmEventT{std::move(*in)};
        }
        if (auto* a = std::get_if<event::NewListenAddr>(&ev)) {
            behaviour_->on_swarm_event(FromSwarm{NewListenAddr{a->listener, a->address}});
            return SwarmEventT{std::move(*a)};
        }
        if (auto* x = std::get_if<event::ExpiredListenAddr>(&ev)) {
            behaviour_->on_swarm_event(FromSwarm{ExpiredListenAddr{x->listener, x->address}});
            return SwarmEventT{std::move(*x)};
        }
        if (auto* lc = std::get_if<event::ListenerClosed>(&ev)) {
            behaviour_->on_swarm_event(FromSwarm{ListenerClosed{lc->listener}});
            return SwarmEventT{std::move(*lc)};
        }
        // Every other alternative is handled above, so this is IncomingConnection, which goes only
        // to the owner.
        return SwarmEventT{std::get<event::IncomingConnection>(std::move(ev))};
    }

    SwarmCore core_;
    std::unique_ptr<TBehaviour> behaviour_;
    rt::Notify notify_;
    std::deque<SwarmEventT> queued_;
    // Set when a NotifyHandler command met a full buffer; cleared once it is delivered or its
    // connection is gone.
    std::optional<Blocked> blocked_;
};

}  // namespace p2p::swarm
