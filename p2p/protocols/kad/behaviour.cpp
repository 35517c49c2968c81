// The swarm's side of the Kademlia engine.
#include "p2p/protocols/kad/behaviour.hpp"

#include <algorithm>

#include "p2p/swarm/handler_message.hpp"

namespace p2p::kad {

// An error from Engine::create is passed through unchanged. A Behaviour exists only around an
// engine that was created successfully.
Result<Behaviour> Behaviour::create(Config config) {
    auto engine = Engine::create(std::move(config));
    if (!engine) return std::move(engine).error();
    return Behaviour(std::move(*engine));
}

// The clock is read once per call, and that single time is passed to the engine, like every other
// delegating method here.
RoutingUpdate Behaviour::add_address(const PeerId& peer, const Multiaddr& address) {
    return engine_.add_address(peer, address, Clock::now());
}

QueryId Behaviour::get_closest_peers(Bytes key) { return engine_.get_closest_peers(std::move(key), Clock::now()); }

QueryId Behaviour::get_record(Bytes key) { return engine_.get_record(std::move(key), Clock::now()); }

Result<QueryId> Behaviour::put_record(Record record, std::size_t quorum) {
    return engine_.put_record(std::move(record), quorum, Clock::now());
}

Result<QueryId> Behaviour::bootstrap() { return engine_.bootstrap(Clock::now()); }

Result<QueryId> Behaviour::start_providing(Bytes key) { return engine_.start_providing(std::move(key), Clock::now()); }

QueryId Behaviour::get_providers(Bytes key) { return engine_.get_providers(std::move(key), Clock::now()); }

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>,
                                                                             swarm::Role) {
    // Without a peer id there is nothing to look up, and no addresses are added. Otherwise the
    // engine's known addresses for the peer are offered. The addresses passed in are ignored.
    if (!peer) return std::vector<Multiaddr>{};
    return engine_.addresses_of(*peer);
}

Result<swarm::ConnectionHandlerPtr> Behaviour::new_handler(const swarm::NewConnection&) {
    // Each connection gets a fresh Handler whose settings come from the engine's configuration as
    // it is now.
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(HandlerSettings::from(engine_.config())));
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) { engine_.on_swarm_event(event); }

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) {
    auto message = swarm::take_message<handler::ToBehaviour>(event);
    // Events that do not carry a handler::ToBehaviour are dropped.
    if (!message) return;
    engine_.on_handler_event(peer, connection, std::move(*message), Clock::now());
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) {
    auto now = Clock::now();
    // An action from the engine is returned at once. The timer is rearmed only once the engine has
    // nothing more to do.
    if (auto action = engine_.poll(cx, now)) return action;
    auto next = engine_.next_deadline();
    if (!next) return std::nullopt;
    // The Delay is created lazily, because the executor comes only with the poll context. Its
    // first duration is replaced by reset_at on the very next line.
    if (!wake_) wake_.emplace(cx.executor, std::chrono::hours(24));
    // A deadline already in the past is clamped to now. For example, a timer due 2 s ago fires on
    // this poll.
    wake_->reset_at(std::max(*next, now));
    // If the delay has already elapsed, the swarm is woken so that it polls again and the engine
    // handles the due timer.
    if (wake_->poll(cx.waker)) cx.waker.wake();
    return std::nullopt;
}

}  // namespace p2p::kad
