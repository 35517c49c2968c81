// One running query of the Kademlia engine: what it is for, the iterator that
// picks its peers, and what it learnt on the way. Each kind of query keeps its
// conduct in its own file under queries/ (see queries/query_kind.hpp).
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "p2p/protocols/kad/config.hpp"
#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/peers_iter.hpp"
#include "p2p/protocols/kad/queries/add_provider.hpp"
#include "p2p/protocols/kad/queries/bootstrap.hpp"
#include "p2p/protocols/kad/queries/get_closest_peers.hpp"
#include "p2p/protocols/kad/queries/get_providers.hpp"
#include "p2p/protocols/kad/queries/get_record.hpp"
#include "p2p/protocols/kad/queries/put_record.hpp"

namespace p2p::kad {

// Queries the engine starts on its own report nothing to the owner.
enum class QueryOrigin { user, internal };

using QueryInfo = std::variant<GetClosestPeersQuery, BootstrapQuery, GetRecordQuery, PutRecordQuery,
                               AddProviderQuery, GetProvidersQuery>;

using QueryIter = std::variant<ClosestPeersIter, FixedPeersIter>;

struct Query {
    QueryId id = 0;
    QueryOrigin origin = QueryOrigin::user;
    QueryInfo info;
    QueryIter iter;
    Clock::time_point deadline;
    // Addresses of peers named in answers, offered when such a peer is dialled.
    std::map<PeerId, std::vector<Multiaddr>> addresses;
    // Peers to ask once a connection to them is up.
    std::set<PeerId> awaiting_connection;
};

// What a query kind may use of the engine that runs it.
class QueryHost {
public:
    virtual const Config& config() const = 0;
    virtual const PeerId& local_peer_id() const = 0;
    virtual const std::vector<Multiaddr>& listen_addresses() const = 0;
    // The k peers of the routing table nearest to the key.
    virtual std::vector<PeerId> closest_known(const Bytes& key) const = 0;
    // The peers with every address known for them, from the table and the query's answers.
    virtual std::vector<PeerInfo> peer_infos(const Query& query, const std::vector<PeerId>& peers) const = 0;
    virtual void report(const Query& query, QueryResult result, ProgressStep step) = 0;
    virtual QueryId start_query(QueryInfo info, QueryOrigin origin, std::vector<PeerId> peers, bool fixed,
                                Clock::time_point now) = 0;

protected:
    ~QueryHost() = default;
};

template <class T>
concept QueryKind = requires(T kind, const T& const_kind, QueryHost& host, Query& query, const PeerId& peer,
                             const std::optional<Message>& message, const std::vector<PeerId>& closest,
                             Clock::time_point now) {
    { const_kind.lookup_key() } -> std::same_as<Bytes>;
    { const_kind.request(host) } -> std::same_as<Message>;
    { kind.on_response(host, query, peer, message) } -> std::same_as<ResponseOutcome>;
    { kind.on_finished(host, query, closest, now) } -> std::same_as<bool>;
    { const_kind.on_timeout(host, query, closest) } -> std::same_as<void>;
};

template <class... Kinds>
constexpr bool all_query_kinds(const std::variant<Kinds...>*) {
    return (QueryKind<Kinds> && ...);
}
static_assert(all_query_kinds(static_cast<const QueryInfo*>(nullptr)));

// The final report of a query.
inline constexpr ProgressStep kLastStep{1, true};

inline ClosestPeersIter::Settings closest_iter_settings(const Config& config) {
    return {config.replication_factor, config.parallelism, config.request_timeout};
}

// A fixed list of peers (a put's or a provider announcement's k closest) is
// asked all at once: a put ends when its quorum is reached, and a peer not yet
// asked by then would never get the record.
inline FixedPeersIter fixed_iter(std::vector<PeerId> peers, const Config& config) {
    return FixedPeersIter(std::move(peers), config.replication_factor);
}

template <class T>
void append_unique(std::vector<T>& out, const std::vector<T>& more) {
    for (const auto& m : more)
        if (std::find(out.begin(), out.end(), m) == out.end()) out.push_back(m);
}

}  // namespace p2p::kad
