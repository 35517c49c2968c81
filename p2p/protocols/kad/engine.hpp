// The Kademlia engine (libp2p kad-dht): the routing table, the record store,
// the running queries and the periodic jobs of one node, with time handed in
// on every call that needs it. Peers enter the table when a connection shows
// they speak the protocol, or when the owner adds an address; inbound requests
// are answered from the table and the store. The swarm-facing kad::Behaviour
// reads the clock and drives it; tests drive it with a clock of their own.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <vector>

#include "p2p/protocols/kad/config.hpp"
#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/jobs.hpp"
#include "p2p/protocols/kad/query.hpp"
#include "p2p/protocols/kad/record_store.hpp"
#include "p2p/protocols/kad/routing_table.hpp"
#include "p2p/swarm/action_queue.hpp"
#include "p2p/swarm/listen_addresses.hpp"
#include "p2p/swarm/peer_connections.hpp"

namespace p2p::kad {

// What became of an address added by the owner.
enum class RoutingUpdate {
    success,  // the peer is in the table (new or updated)
    pending,  // it waits for a place in a full bucket
    failed,   // no place, or the local peer
};

class Engine final : private QueryHost {
public:
    // Checks the configuration; the store is built from its bounds.
    static Result<Engine> create(Config config);

    const PeerId& local_peer_id() const override { return local_peer_; }
    Mode mode() const { return config_.mode; }
    const Config& config() const override { return config_; }
    MemoryStore& store() { return store_; }
    const MemoryStore& store() const { return store_; }
    const RoutingTable& routing_table() const { return table_; }

    RoutingUpdate add_address(const PeerId& peer, const Multiaddr& address, Clock::time_point now);
    bool remove_peer(const PeerId& peer);

    // Looks up the k peers nearest to a key (FIND_NODE).
    QueryId get_closest_peers(Bytes key, Clock::time_point now);
    // Reports each record found as its own progress step, then how it ended.
    QueryId get_record(Bytes key, Clock::time_point now);
    // Stores the record locally (the store's refusal comes back here), then at
    // the k closest peers; succeeds once `quorum` of them stored it.
    Result<QueryId> put_record(Record record, std::size_t quorum, Clock::time_point now);
    // Looks up our own id and then a random one, refreshing the table.
    Result<QueryId> bootstrap(Clock::time_point now);
    // Announces the local peer as a provider of the key.
    Result<QueryId> start_providing(Bytes key, Clock::time_point now);
    void stop_providing(const Bytes& key);
    QueryId get_providers(Bytes key, Clock::time_point now);

    // The swarm's side, as NetworkBehaviour has it, with the time handed in.

    // Addresses known for a peer about to be dialled.
    std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
    void on_swarm_event(const swarm::FromSwarm& event);
    void on_handler_event(const PeerId& peer, swarm::ConnectionId connection, handler::ToBehaviour event,
                          Clock::time_point now);
    // Runs due jobs and queries, then hands out the oldest action.
    std::optional<swarm::ToSwarm<Event>> poll(const swarm::PollContext& cx, Clock::time_point now);
    // When poll has work again without any event: the earliest timer.
    std::optional<Clock::time_point> next_deadline() const;

private:
    Engine(Config config, PeerId local_peer);

    // QueryHost
    const std::vector<Multiaddr>& listen_addresses() const override { return listen_addresses_.addresses(); }
    std::vector<PeerId> closest_known(const Bytes& key) const override;
    std::vector<PeerInfo> peer_infos(const Query& query, const std::vector<PeerId>& peers) const override;
    void report(const Query& query, QueryResult result, ProgressStep step) override;
    QueryId start_query(QueryInfo info, QueryOrigin origin, std::vector<PeerId> peers, bool fixed,
                        Clock::time_point now) override;

    std::vector<KadPeer> closest_for_answer(const Bytes& key, const PeerId& source) const;
    KadPeer describe_peer(const PeerId& peer, std::vector<Multiaddr> addresses) const;
    Message request_for(const Query& query) const;
    void send_to_handler(const PeerId& peer, std::optional<swarm::ConnectionId> connection,
                         handler::FromBehaviour message);

    void connection_updated(const PeerId& peer, const std::optional<Multiaddr>& address, NodeStatus status,
                            Clock::time_point now, RoutingUpdate* outcome);
    void on_inbound_request(const PeerId& peer, swarm::ConnectionId connection, handler::InboundRequest request,
                            Clock::time_point now);
    void on_response(const PeerId& peer, QueryId id, std::optional<Message> message);
    void on_request_failed(const PeerId& peer, QueryId id);
    void discovered(Query& query, const std::vector<KadPeer>& peers);
    void send_request(Query& query, const PeerId& peer);

    // Drives one query; false once it has ended (and was reported).
    bool advance(Query& query, Clock::time_point now);
    // The query's iterator finished: start its next phase or report it; false when it ended.
    bool on_iter_finished(Query& query, Clock::time_point now);
    void on_timeout(Query& query);

    void run_jobs(Clock::time_point now);
    bool bootstrap_running() const;

    PeerId local_peer_;
    KeyHash local_key_;
    Config config_;
    MemoryStore store_;
    RoutingTable table_;
    Jobs jobs_;

    std::map<QueryId, Query> queries_;
    QueryId next_query_ = 1;
    swarm::ActionQueue<Event> actions_;

    swarm::PeerConnections connections_;
    swarm::ListenAddresses listen_addresses_;
    std::set<PeerId> dialing_;
    // The remote address of each connection we dialled: only that one is known to reach the peer.
    std::map<swarm::ConnectionId, Multiaddr> dialled_addresses_;
};

}  // namespace p2p::kad
