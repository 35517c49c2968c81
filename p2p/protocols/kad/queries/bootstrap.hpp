// Bootstrap: a lookup of our own id, then of random ids, refreshing the routing table.
#pragma once

#include <optional>
#include <vector>

#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/queries/query_kind.hpp"

namespace p2p::kad {

struct BootstrapQuery {
    PeerId target;
    std::size_t remaining = 0;  // further lookups after this one
    ProgressStep step;

    Bytes lookup_key() const { return target.to_bytes(); }
    Message request(const QueryHost& host) const;
    ResponseOutcome on_response(QueryHost&, Query&, const PeerId&, const std::optional<Message>&) { return {}; }
    bool on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest, Clock::time_point now);
    void on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>& closest) const;
};

}  // namespace p2p::kad
