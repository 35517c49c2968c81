// PUT_VALUE: find the k closest peers, then store the record at all of them;
// done once `quorum` of them echoed it back.
#pragma once

#include <optional>
#include <vector>

#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/queries/query_kind.hpp"

namespace p2p::kad {

struct PutRecordQuery {
    enum class Phase { find_closest, put };
    Record record;
    std::size_t quorum = 1;
    Phase phase = Phase::find_closest;
    std::vector<PeerId> success;

    Bytes lookup_key() const { return record.key; }
    Message request(const QueryHost& host) const;
    ResponseOutcome on_response(QueryHost& host, Query& query, const PeerId& peer, const std::optional<Message>& message);
    bool on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest, Clock::time_point now);
    void on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>& closest) const;
};

}  // namespace p2p::kad
