// The per-node side of identify: builds a handler per connection, keeps our listen
// addresses for the answers, remembers what peers announce, and offers their
// addresses when they are dialled.
#pragma once

#include <memory>
#include <vector>

#include "p2p/protocols/address_book.hpp"
#include "p2p/protocols/identify/config.hpp"
#include "p2p/protocols/identify/events.hpp"
#include "p2p/swarm/action_queue.hpp"
#include "p2p/swarm/behaviour.hpp"
#include "p2p/swarm/listen_addresses.hpp"
#include "p2p/swarm/peer_connections.hpp"

namespace p2p::identify {

class Behaviour final : public swarm::NetworkBehaviour<Event> {
public:
    // Refuses a config that fails validate_config.
    static Result<Behaviour> create(Config config);

    const Config& config() const noexcept { return *config_; }
    // What the last answer or push of `peer` announced, as offered for dials.
    std::vector<Multiaddr> remembered_addresses(const PeerId& peer) { return remembered_.addresses(peer); }

    Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId connection,
                                                                      const std::optional<PeerId>& peer,
                                                                      std::span<const Multiaddr> addresses,
                                                                      swarm::Role role) override;
    Result<swarm::ConnectionHandlerPtr> new_handler(const swarm::NewConnection& connection) override;
    void on_swarm_event(const swarm::FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) override;
    std::optional<swarm::ToSwarm<Event>> poll(swarm::PollContext& cx) override;

private:
    explicit Behaviour(Config config);

    void announce_listen_addrs();

    std::shared_ptr<const Config> config_;  // shared with the handlers
    swarm::ListenAddresses listen_addrs_;
    swarm::PeerConnections connections_;
    protocols::AddressBook remembered_;
    swarm::ActionQueue<Event> actions_;
};

}  // namespace p2p::identify
