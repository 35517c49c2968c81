/*
 * Runs a GET_PROVIDERS lookup, collecting providers from each answer into `found` and reporting
 * only those not seen before, one progress step per batch. The end of the lookup or a timeout
 * gives a final report marked last.
 */
#include "p2p/protocols/kad/queries/get_providers.hpp"

#include "p2p/protocols/kad/query.hpp"

namespace p2p::kad {

Message GetProvidersQuery::request(const QueryHost&) const {
    Message m;
    m.type = MessageType::get_providers;
    m.key = key;
    return m;
}

ResponseOutcome GetProvidersQuery::on_response(QueryHost& host, Query& query, const PeerId&,
                                               const std::optional<Message>& message) {
    // No message means the request got no answer, so there is nothing to collect.
    if (!message) return {};
    std::vector<PeerId> fresh;
    for (const auto& p : message->provider_peers) {
        // insert fails for a provider already seen, so each provider is reported once across all
        // answers.
        if (!found.insert(p.id).second) continue;
        fresh.push_back(p.id);
        // Addresses given for our own id are not stored in the query's address map.
        if (p.id != host.local_peer_id()) append_unique(query.addresses[p.id], p.addresses);
    }
    if (!fresh.empty()) {
        GetProvidersOk ok{GetProvidersOk::FoundProviders{key, std::move(fresh)}};
        host.report(query, GetProvidersResult{std::move(ok)}, step);
        // The step advances only after a non-empty batch, so the steps count the reports made.
        step = step.next();
    }
    return {};
}

bool GetProvidersQuery::on_finished(QueryHost& host, Query& query, const std::vector<PeerId>&, Clock::time_point) {
    ProgressStep last = step;
    last.last = true;
    host.report(query, GetProvidersResult{GetProvidersOk{GetProvidersOk::FinishedWithNoAdditionalRecord{}}}, last);
    return false;
}

void GetProvidersQuery::on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>&) const {
    ProgressStep last = step;
    last.last = true;
    host.report(query, GetProvidersResult{GetProvidersError{key}}, last);
}

}  // namespace p2p::kad
