// One running query of the Kademlia behaviour: what it is for, the iterator
// that picks its peers, and what it learnt on the way.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <variant>
#include <vector>

#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/peers_iter.hpp"

namespace p2p::kad {

// Queries the behaviour starts on its own report nothing to the owner.
enum class QueryOrigin { user, internal };

struct GetClosestPeersQuery {
    Bytes key;
};
struct BootstrapQuery {
    PeerId target;
    std::size_t remaining = 0;  // further lookups after this one
    ProgressStep step;
};
struct GetRecordQuery {
    Bytes key;
    ProgressStep step;
    bool found = false;
    std::optional<Record> first_found;
    std::map<Distance, PeerId> cache_candidates;
};
struct PutRecordQuery {
    enum class Phase { find_closest, put };
    Record record;
    std::size_t quorum = 1;
    Phase phase = Phase::find_closest;
    std::vector<PeerId> success;
};
struct AddProviderQuery {
    enum class Phase { find_closest, add };
    Bytes key;
    Phase phase = Phase::find_closest;
};
struct GetProvidersQuery {
    Bytes key;
    ProgressStep step;
    std::set<PeerId> found;
};

using QueryInfo = std::variant<GetClosestPeersQuery, BootstrapQuery, GetRecordQuery, PutRecordQuery,
                               AddProviderQuery, GetProvidersQuery>;

struct Query {
    QueryId id = 0;
    QueryOrigin origin = QueryOrigin::user;
    QueryInfo info;
    std::variant<ClosestPeersIter, FixedPeersIter> iter;
    Clock::time_point deadline;
    // Addresses of peers named in answers, offered when such a peer is dialled.
    std::map<PeerId, std::vector<Multiaddr>> addresses;
    // Peers to ask once a connection to them is up.
    std::set<PeerId> awaiting_connection;
};

}  // namespace p2p::kad
