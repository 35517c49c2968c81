// FIND_NODE lookup of the k peers nearest to a key.
#pragma once

#include <optional>
#include <vector>

#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/queries/query_kind.hpp"

namespace p2p::kad {

// Holds nothing but the key: every request is FIND_NODE, and only on_finished or on_timeout
// reports.
struct GetClosestPeersQuery {
    Bytes key;

    Bytes lookup_key() const { return key; }
    Message request(const QueryHost& host) const;
    // Answers need no handling; the default outcome counts each one as accepted and never ends the
    // query early.
    ResponseOutcome on_response(QueryHost&, Query&, const PeerId&, const std::optional<Message>&) { return {}; }
    bool on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest, Clock::time_point now);
    void on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>& closest) const;
};

}  // namespace p2p::kad
