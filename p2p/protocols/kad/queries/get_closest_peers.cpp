/*
 * Builds the FIND_NODE request for the key and turns the lookup's closest peers into one final
 * report, with addresses on success and without them on timeout.
 */
#include "p2p/protocols/kad/queries/get_closest_peers.hpp"

#include "p2p/protocols/kad/query.hpp"

namespace p2p::kad {

Message GetClosestPeersQuery::request(const QueryHost&) const {
    Message m;
    m.type = MessageType::find_node;
    m.key = key;
    return m;
}

bool GetClosestPeersQuery::on_finished(QueryHost& host, Query& query, const std::vector<PeerId>& closest,
                                       Clock::time_point) {
    // peer_infos attaches every address the host knows for each peer.
    host.report(query, GetClosestPeersResult{GetClosestPeersOk{key, host.peer_infos(query, closest)}}, kLastStep);
    return false;
}

void GetClosestPeersQuery::on_timeout(QueryHost& host, const Query& query, const std::vector<PeerId>& closest) const {
    std::vector<PeerInfo> found;
    // On timeout the peers found so far are reported with empty address lists.
    for (const auto& p : closest) found.push_back(PeerInfo{p, {}});
    host.report(query, GetClosestPeersResult{GetClosestPeersError{key, std::move(found)}}, kLastStep);
}

}  // namespace p2p::kad
