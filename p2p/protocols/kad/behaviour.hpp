// The Kademlia behaviour (libp2p kad-dht): the routing table, the record store,
// the running queries and the periodic jobs of one node. Peers enter the table
// when a connection shows they speak the protocol, or when the owner adds an
// address; inbound requests are answered from the table and the store.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "p2p/protocols/kad/config.hpp"
#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/handler.hpp"
#include "p2p/protocols/kad/query.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/swarm/behaviour.hpp"

namespace p2p::kad {

// What became of an address added by the owner.
enum class RoutingUpdate {
    success,  // the peer is in the table (new or updated)
    pending,  // it waits for a place in a full bucket
    failed,   // no place, or the local peer
};

class Behaviour final : public swarm::NetworkBehaviour<Event> {
public:
    // The configuration must have passed validate_config.
    Behaviour(PeerId local_peer, MemoryStore store, Config config);

    const PeerId& local_peer_id() const { return local_peer_; }
    Mode mode() const { return config_.mode; }
    const Config& config() const { return config_; }
    MemoryStore& store() { return store_; }
    const RoutingTable& routing_table() const { return table_; }

    RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address);
    bool remove_peer(const PeerId& peer);

    // Looks up the k peers nearest to a key (FIND_NODE).
    QueryId get_closest_peers(Bytes key);
    QueryId get_closest_peers(const PeerId& peer) { return get_closest_peers(peer.to_bytes()); }
    // Reports each record found as its own progress step, then how it ended.
    QueryId get_record(Bytes key);
    // Stores the record locally (the store's refusal comes back here), then at
    // the k closest peers; succeeds once `quorum` of them stored it.
    Result<QueryId> put_record(Record record, std::size_t quorum);
    // Looks up our own id and then a random one, refreshing the table.
    Result<QueryId> bootstrap();
    // Announces the local peer as a provider of the key.
    Result<QueryId> start_providing(Bytes key);
    void stop_providing(const Bytes& key);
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
    struct Timers {
        rt::Delay wake;
        std::optional<rt::Interval> bootstrap;
        std::optional<rt::Interval> records;
        std::optional<rt::Interval> providers;
    };

    QueryId start_query(QueryInfo info, QueryOrigin origin, std::vector<PeerId> peers, bool fixed);
    std::vector<PeerId> closest_known(const Bytes& key) const;
    std::vector<KadPeer> closest_for_answer(const Bytes& key, const PeerId& source) const;
    KadPeer describe_peer(const PeerId& peer, std::vector<Multiaddr> addresses) const;
    Message request_for(const Query& query) const;

    void connection_updated(const PeerId& peer, const std::optional<Multiaddr>& address, NodeStatus status,
                            RoutingUpdate* outcome);
    void on_inbound_request(const PeerId& peer, swarm::ConnectionId connection, HandlerInboundRequest request);
    void on_response(const PeerId& peer, QueryId id, std::optional<Message> message);
    void on_request_failed(const PeerId& peer, QueryId id);
    void discovered(Query& query, const std::vector<KadPeer>& peers);
    void send_request(Query& query, const PeerId& peer);

    // Drives one query; false once it has ended (and was reported).
    bool advance(Query& query, Clock::time_point now);
    // The query's iterator finished: start its next phase or report it; false when it ended.
    bool on_iter_finished(Query& query);
    void on_timeout(Query& query);
    void report(const Query& query, QueryResult result, ProgressStep step);
    void emit(Event event);

    void run_jobs(swarm::PollContext& cx, Clock::time_point now);
    void arm_wake(swarm::PollContext& cx, Clock::time_point now);
    bool bootstrap_running() const;

    PeerId local_peer_;
    KeyHash local_key_;
    MemoryStore store_;
    Config config_;
    RoutingTable table_;

    std::map<QueryId, Query> queries_;
    QueryId next_query_ = 1;
    std::deque<swarm::ToSwarm<Event>> actions_;

    std::set<PeerId> connected_;
    std::set<PeerId> dialing_;
    std::map<swarm::ConnectionId, std::pair<PeerId, swarm::ConnectedPoint>> connections_;
    std::vector<Multiaddr> listen_addresses_;

    std::optional<Clock::time_point> bootstrap_due_;  // automatic bootstrap, debounced
    std::optional<Clock::time_point> next_publication_;
    std::optional<Timers> timers_;
    rt::Waker waker_;
};

}  // namespace p2p::kad
