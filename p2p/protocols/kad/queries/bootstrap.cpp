/*
 * Runs bootstrap as a chain of FIND_NODE lookups in one query: after each lookup it reports
 * progress, and while `remaining` is above zero it restarts the query with a new closest-peers
 * iterator towards a random id.
 */
#include "p2p/protocols/kad/queries/bootstrap.hpp"

#include "p2p/protocols/kad/query.hpp"

namespace p2p::kad {

Message BootstrapQuery::request(const QueryHost&) const {
    Message m;
    m.type = MessageType::find_node;
    m.key = target.to_bytes();
    return m;
}

bool BootstrapQuery::on_finished(QueryHost& host, Query& query, const std::vector<PeerId>&, Clock::time_point) {
    // The step is marked last only when no lookups remain; e.g. remaining 2 gives three reports,
    // and only the third is last.
    step.last = remaining == 0;
    host.report(query, BootstrapResult{BootstrapOk{target, remaining}}, step);
    if (remaining == 0) return false;
    // Next step: a random target refreshes a far part of the table.
    --remaining;
    target = PeerId::random();
    step = step.next();
    query.iter = ClosestPeersIter(KeyHash::of(target), host.closest_known(target.to_bytes()),
                                  closest_iter_settings(host.config()));
    return true;
}

void BootstrapQuery::on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>&) const {
    // A timeout always ends the chain, so its report is marked last.
    ProgressStep last = step;
    last.last = true;
    host.report(query, BootstrapResult{BootstrapError{target}}, last);
}

}  // namespace p2p::kad
