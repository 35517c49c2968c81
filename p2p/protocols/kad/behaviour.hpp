// The Kademlia engine in a swarm: reads the clock once per call and hands it
// down, turns handler messages into the engine's types, and wakes the swarm
// when the engine's next timer is due.
#pragma once

#include <optional>
#include <span>
#include <vector>

#include "p2p/protocols/kad/engine.hpp"
#include "p2p/protocols/kad/handler.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::kad {

class Behaviour final : public swarm::NetworkBehaviour<Event> {
public:
    // Checks the configuration (which names the local peer); the store is built from its bounds.
    static Result<Behaviour> create(Config config);

    Engine& engine() { return engine_; }
    const Engine& engine() const { return engine_; }
    const PeerId& local_peer_id() const { return engine_.local_peer_id(); }
    Mode mode() const { return engine_.mode(); }
    const Config& config() const { return engine_.config(); }
    MemoryStore& store() { return engine_.store(); }
    const RoutingTable& routing_table() const { return engine_.routing_table(); }

    RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address);
    bool remove_peer(const PeerId& peer) { return engine_.remove_peer(peer); }

    QueryId get_closest_peers(Bytes key);
    QueryId get_closest_peers(const PeerId& peer) { return get_closest_peers(peer.to_bytes()); }
    QueryId get_record(Bytes key);
    Result<QueryId> put_record(Record record, std::size_t quorum);
    Result<QueryId> bootstrap();
    Result<QueryId> start_providing(Bytes key);
    void stop_providing(const Bytes& key) { engine_.stop_providing(key); }
    QueryId get_providers(Bytes key);

    // swarm::NetworkBehaviour
    Result<std::vector<Multiaddr>> handle_pending_outbound_connection(swarm::ConnectionId connection,
                                                                      const std::optional<PeerId>& peer,
                                                                      std::span<const Multiaddr> addresses,
                                                                      swarm::Role role) override;
    Result<swarm::ConnectionHandlerPtr> new_handler(const swarm::NewConnection& connection) override;
    void on_swarm_event(const swarm::FromSwarm& event) override;
    void on_connection_handler_event(const PeerId& peer, swarm::ConnectionId connection, AnyValue event) override;
    std::optional<swarm::ToSwarm<Event>> poll(swarm::PollContext& cx) override;

private:
    explicit Behaviour(Engine engine) : engine_(std::move(engine)) {}

    Engine engine_;
    std::optional<rt::Delay> wake_;  // at the engine's next deadline
};

}  // namespace p2p::kad
