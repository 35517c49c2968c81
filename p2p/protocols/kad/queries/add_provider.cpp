/*
 * Runs a provider announcement in two phases: a FIND_NODE lookup towards the key, then
 * ADD_PROVIDER, carrying our id and listen addresses, sent to the closest peers it found through a
 * fixed iterator. When the iterator runs out in the add phase, StartProvidingOk is reported
 * whatever the peers answered; an overall timeout reports an error.
 */
#include "p2p/protocols/kad/queries/add_provider.hpp"

#include "p2p/protocols/kad/query.hpp"

namespace p2p::kad {

Message AddProviderQuery::request(const QueryHost& host) const {
    Message m;
    m.key = key;
    if (phase == Phase::find_closest) {
        m.type = MessageType::find_node;
    } else {
        m.type = MessageType::add_provider;
        m.provider_peers.push_back(KadPeer{host.local_peer_id(), host.listen_addresses(), ConnectionType::connected});
    }
    return m;
}

bool AddProviderQuery::on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest,
                                   Clock::time_point) {
    // An empty lookup skips the add phase and reports success at once.
    if (phase == Phase::find_closest && !closest.empty()) {
        phase = Phase::add;
        query.iter = fixed_iter(closest, host.config());
        return true;
    }
    host.report(query, StartProvidingResult{StartProvidingOk{key}}, kLastStep);
    return false;
}

void AddProviderQuery::on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>&) const {
    host.report(query, StartProvidingResult{StartProvidingError{key}}, kLastStep);
}

}  // namespace p2p::kad
