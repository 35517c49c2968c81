// GET_VALUE lookup: every record found is reported as it comes; at the end the
// record is cached at the nearest peers that lacked it.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/queries/query_kind.hpp"

namespace p2p::kad {

struct GetRecordQuery {
    Bytes key;
    ProgressStep step;
    bool found = false;
    std::optional<Record> first_found;
    std::map<Distance, PeerId> cache_candidates;

    Bytes lookup_key() const { return key; }
    Message request(const QueryHost& host) const;
    ResponseOutcome on_response(QueryHost& host, Query& query, const PeerId& peer, const std::optional<Message>& message);
    bool on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest, Clock::time_point now);
    void on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>& closest) const;
};

}  // namespace p2p::kad
