/*
 * Stores a record in two phases: a FIND_NODE lookup towards its key, then PUT_VALUE to the closest
 * peers through a fixed iterator. A peer counts only when its answer echoes the same key and
 * value, and the query ends as soon as `quorum` peers have done so.
 */
#include "p2p/protocols/kad/queries/put_record.hpp"

#include "p2p/protocols/kad/query.hpp"

namespace p2p::kad {

Message PutRecordQuery::request(const QueryHost&) const {
    Message m;
    m.key = record.key;
    if (phase == Phase::find_closest) {
        m.type = MessageType::find_node;
    } else {
        m.type = MessageType::put_value;
        // Publisher and expiry are left off the record that is sent.
        m.record = Record{record.key, record.value, std::nullopt, std::nullopt};
    }
    return m;
}

ResponseOutcome PutRecordQuery::on_response(QueryHost&, Query&, const PeerId& peer,
                                            const std::optional<Message>& message) {
    ResponseOutcome outcome;
    // Lookup-phase answers get the default outcome: accepted, not finishing.
    if (phase != Phase::put) return outcome;
    // The answer echoes what was stored.
    outcome.accepted = message && message->record && message->record->key == record.key &&
                       message->record->value == record.value;
    if (outcome.accepted) success.push_back(peer);
    // Done as soon as the quorum stored the record.
    outcome.finish = success.size() >= quorum;
    return outcome;
}

bool PutRecordQuery::on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest,
                                 Clock::time_point) {
    // An empty lookup falls through and reports quorum_failed, since success is empty, unless
    // quorum is 0.
    if (phase == Phase::find_closest && !closest.empty()) {
        phase = Phase::put;
        query.iter = fixed_iter(closest, host.config());
        return true;
    }
    if (success.size() >= quorum)
        host.report(query, PutRecordResult{PutRecordOk{record.key}}, kLastStep);
    else
        host.report(query, PutRecordResult{PutRecordError{PutRecordError::Kind::quorum_failed, record.key, success, quorum}},
                    kLastStep);
    return false;
}

void PutRecordQuery::on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>&) const {
    host.report(query, PutRecordResult{PutRecordError{PutRecordError::Kind::timeout, record.key, success, quorum}},
                kLastStep);
}

}  // namespace p2p::kad
