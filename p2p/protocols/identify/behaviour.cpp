// Identify behaviour: listen-address bookkeeping, the address cache and events.
#include "p2p/protocols/identify/behaviour.hpp"

#include <algorithm>

#include "p2p/protocols/identify/handler.hpp"
#include "p2p/swarm/handler_message.hpp"

namespace p2p::identify {

// Validation runs before construction, so the private constructor only ever receives a config that
// passed validate_config; a failure is returned with context added.
Result<Behaviour> Behaviour::create(Config config) {
    if (auto valid = validate_config(config); !valid) return valid.error().context("Invalid identify config");
    return Behaviour(std::move(config));
}

// `config_` is declared before `remembered_`, so it is initialised first and `remembered_` can
// read its cache bounds through it.
Behaviour::Behaviour(Config config)
    : config_(std::make_shared<const Config>(std::move(config))),
      remembered_(config_->cache_size, config_->max_addresses_per_peer) {}

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>, swarm::Role) {
    // Without a peer id there is nothing to look up, so no extra addresses are offered; otherwise
    // the addresses the peer last announced are returned.
    if (!peer) return std::vector<Multiaddr>{};
    return remembered_.addresses(*peer);
}

Result<swarm::ConnectionHandlerPtr> Behaviour::new_handler(const swarm::NewConnection& connection) {
    // Every handler shares the same immutable config and gets a copy of the current listen
    // addresses; later changes reach it through announce_listen_addrs.
    return swarm::ConnectionHandlerPtr(
        std::make_unique<Handler>(config_, connection.peer, connection.endpoint.remote_address,
                                                            listen_addrs_.addresses()));
}

void Behaviour::announce_listen_addrs() {
    connections_.for_each([&](const PeerId& peer, swarm::ConnectionId id) {
        actions_.notify_handler(peer, id, AnyValue(handler::FromBehaviour{handler::UpdateListenAddrs{listen_addrs_.addresses()}}));
    });
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
    connections_.on_swarm_event(event);
    // The connection set is updated before any announcement, so an address change goes to the
    // connections as they stand after this event.
    if (listen_addrs_.on_swarm_event(event)) announce_listen_addrs();
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) {
    // Handler events that are not a handler::ToBehaviour are ignored.
    auto message = swarm::take_message<handler::ToBehaviour>(event);
    if (!message) return;
    auto* e = &*message;
    if (auto* identified = std::get_if<handler::Identified>(e)) {
        // Answers and pushes both replace, not merge, the addresses remembered for the peer.
        remembered_.replace(peer, identified->info.listen_addrs);
        actions_.generate(Event{Received{peer, connection, std::move(identified->info)}});
    } else if (auto* pushed = std::get_if<handler::Pushed>(e)) {
        remembered_.replace(peer, pushed->info.listen_addrs);
        actions_.generate(Event{Pushed{peer, connection, std::move(pushed->info)}});
    } else if (std::holds_alternative<handler::Sent>(*e)) {
        actions_.generate(Event{Sent{peer, connection}});
    } else if (auto* failed = std::get_if<handler::Failed>(e)) {
        actions_.generate(Event{ExchangeFailed{peer, connection, std::move(failed->error)}});
    }
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) { return actions_.poll(cx); }

}  // namespace p2p::identify
