// Identify behaviour: listen-address bookkeeping, the address cache and events.
#include "p2p/protocols/identify/behaviour.hpp"

#include <algorithm>

#include "p2p/protocols/identify/handler.hpp"

namespace p2p::identify {

Behaviour::Behaviour(Config config)
    : config_(std::make_shared<const Config>(std::move(config))),
      remembered_(config_->cache_size, config_->max_addresses_per_peer) {}

void Behaviour::push(swarm::ToSwarm<Event> action) {
    actions_.push_back(std::move(action));
    waker_.wake();
}

Result<std::vector<Multiaddr>> Behaviour::handle_pending_outbound_connection(swarm::ConnectionId,
                                                                             const std::optional<PeerId>& peer,
                                                                             std::span<const Multiaddr>, swarm::Role) {
    if (!peer) return std::vector<Multiaddr>{};
    return remembered_.addresses(*peer);
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_inbound_connection(swarm::ConnectionId,
                                                                                     const PeerId& peer,
                                                                                     const Multiaddr&,
                                                                                     const Multiaddr& remote_address) {
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(config_, peer, remote_address, listen_addrs_));
}

Result<swarm::ConnectionHandlerPtr> Behaviour::handle_established_outbound_connection(swarm::ConnectionId,
                                                                                      const PeerId& peer,
                                                                                      const Multiaddr& address,
                                                                                      swarm::Role) {
    return swarm::ConnectionHandlerPtr(std::make_unique<Handler>(config_, peer, address, listen_addrs_));
}

void Behaviour::announce_listen_addrs() {
    for (const auto& [peer, ids] : connections_)
        for (auto id : ids) push(swarm::NotifyHandler{peer, id, AnyValue(UpdateListenAddrs{listen_addrs_})});
}

void Behaviour::on_swarm_event(const swarm::FromSwarm& event) {
    if (auto* added = std::get_if<swarm::NewListenAddr>(&event)) {
        if (std::find(listen_addrs_.begin(), listen_addrs_.end(), added->address) != listen_addrs_.end()) return;
        listen_addrs_.push_back(added->address);
        announce_listen_addrs();
    } else if (auto* expired = std::get_if<swarm::ExpiredListenAddr>(&event)) {
        auto it = std::find(listen_addrs_.begin(), listen_addrs_.end(), expired->address);
        if (it == listen_addrs_.end()) return;
        listen_addrs_.erase(it);
        announce_listen_addrs();
    } else if (auto* established = std::get_if<swarm::ConnectionEstablished>(&event)) {
        connections_[established->peer].push_back(established->connection);
    } else if (auto* closed = std::get_if<swarm::ConnectionClosed>(&event)) {
        auto it = connections_.find(closed->peer);
        if (it == connections_.end()) return;
        std::erase(it->second, closed->connection);
        if (it->second.empty()) connections_.erase(it);
    }
}

void Behaviour::on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) {
    auto* e = event.get_if<HandlerEvent>();
    if (!e) return;
    if (auto* identified = std::get_if<handler_event::Identified>(e)) {
        remembered_.replace(peer, identified->info.listen_addrs);
        push(swarm::GenerateEvent<Event>{Received{peer, connection, std::move(identified->info)}});
    } else if (auto* pushed = std::get_if<handler_event::Pushed>(e)) {
        remembered_.replace(peer, pushed->info.listen_addrs);
        push(swarm::GenerateEvent<Event>{Pushed{peer, connection, std::move(pushed->info)}});
    } else if (std::holds_alternative<handler_event::Sent>(*e)) {
        push(swarm::GenerateEvent<Event>{Sent{peer, connection}});
    } else if (auto* failed = std::get_if<handler_event::Failed>(e)) {
        push(swarm::GenerateEvent<Event>{ExchangeFailed{peer, connection, std::move(failed->error)}});
    }
}

std::optional<swarm::ToSwarm<Event>> Behaviour::poll(swarm::PollContext& cx) {
    waker_ = cx.waker;
    if (actions_.empty()) return std::nullopt;
    auto action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

}  // namespace p2p::identify
