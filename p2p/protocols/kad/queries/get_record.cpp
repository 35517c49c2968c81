/*
 * Runs a GET_VALUE lookup for the key. Each answer that carries a record under that key is
 * reported at once; other answering peers are kept, nearest to the key first, as places to cache
 * it. When the lookup ends with a record found, an internal put of the first record seen is
 * started on those peers, straight in its put phase with a quorum of one; otherwise the closest
 * peers are reported as not found.
 */
#include "p2p/protocols/kad/queries/get_record.hpp"

#include "p2p/protocols/kad/query.hpp"

namespace p2p::kad {

Message GetRecordQuery::request(const QueryHost&) const {
    Message m;
    m.type = MessageType::get_value;
    m.key = key;
    return m;
}

ResponseOutcome GetRecordQuery::on_response(QueryHost& host, Query& query, const PeerId& peer,
                                            const std::optional<Message>& message) {
    if (message && message->record && message->record->key == key) {
        // Only key and value are kept; publisher and expiry are left empty.
        Record record{message->record->key, message->record->value, std::nullopt, std::nullopt};
        if (!first_found) first_found = record;
        found = true;
        GetRecordOk ok{GetRecordOk::FoundRecord{PeerRecord{peer, std::move(record)}}};
        host.report(query, GetRecordResult{std::move(ok)}, step);
        step = step.next();
    } else if (host.config().caching_max_peers > 0) {
        // Candidates are keyed by distance to the key, and the farthest are dropped while over
        // caching_max_peers; e.g. limit 2 with three entries removes the largest distance. A
        // request that got no answer also lands here.
        cache_candidates.emplace(KeyHash::of(key).distance(KeyHash::of(peer)), peer);
        while (cache_candidates.size() > host.config().caching_max_peers)
            cache_candidates.erase(std::prev(cache_candidates.end()));
    }
    return {};
}

bool GetRecordQuery::on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest,
                                 Clock::time_point now) {
    ProgressStep last = step;
    last.last = true;
    if (found) {
        // The cache put's peers are the candidates in map order, nearest first.
        if (first_found && !cache_candidates.empty()) {
            std::vector<PeerId> targets;
            for (const auto& [d, p] : cache_candidates) targets.push_back(p);
            PutRecordQuery cache{*first_found, 1, PutRecordQuery::Phase::put, {}};
            host.start_query(std::move(cache), QueryOrigin::internal, std::move(targets), true, now);
        }
        GetRecordOk ok{GetRecordOk::FinishedWithNoAdditionalRecord{cache_candidates}};
        host.report(query, GetRecordResult{std::move(ok)}, last);
    } else {
        GetRecordError err{GetRecordError::NotFound{key, closest}};
        host.report(query, GetRecordResult{std::move(err)}, last);
    }
    return false;
}

void GetRecordQuery::on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>&) const {
    ProgressStep last = step;
    last.last = true;
    host.report(query, GetRecordResult{GetRecordError{GetRecordError::Timeout{key}}}, last);
}

}  // namespace p2p::kad
