// GET_PROVIDERS lookup: each batch of new providers is reported as it comes.
#pragma once

#include <optional>
#include <set>
#include <vector>

#include "p2p/protocols/kad/events.hpp"
#include "p2p/protocols/kad/queries/query_kind.hpp"

namespace p2p::kad {

// State of a provider lookup, kept across answers while the query runs.
struct GetProvidersQuery {
    Bytes key;
    // Step of the next report; it advances once per batch of new providers.
    ProgressStep step;
    // Every provider id reported so far, used to drop repeats in later answers.
    std::set<PeerId> found;

    Bytes lookup_key() const { return key; }
    Message request(const QueryHost& host) const;
    ResponseOutcome on_response(QueryHost& host, Query& query, const PeerId& peer, const std::optional<Message>& message);
    bool on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest, Clock::time_point now);
    void on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>& closest) const;
};

}  // namespace p2p::kad
