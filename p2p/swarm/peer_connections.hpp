// The established connections of each peer, kept from the swarm's events, for
// behaviours that address a peer's handlers one connection at a time.
#pragma once

#include <span>
#include <unordered_map>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace p2p::swarm {

class PeerConnections {
public:
    void on_swarm_event(const FromSwarm& event) {
        if (const auto* established = std::get_if<ConnectionEstablished>(&event)) {
            connections_[established->peer].push_back(established->connection);
        } else if (const auto* closed = std::get_if<ConnectionClosed>(&event)) {
            auto it = connections_.find(closed->peer);
            if (it == connections_.end()) return;
            std::erase(it->second, closed->connection);
            if (it->second.empty()) connections_.erase(it);
        }
    }

    // Oldest first; empty for a peer without connections.
    std::span<const ConnectionId> of(const PeerId& peer) const {
        auto it = connections_.find(peer);
        if (it == connections_.end()) return {};
        return it->second;
    }
    bool is_connected(const PeerId& peer) const { return connections_.contains(peer); }
    std::size_t peer_count() const noexcept { return connections_.size(); }

    // Calls fn(peer, connection) for every connection.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const auto& [peer, ids] : connections_)
            for (auto id : ids) fn(peer, id);
    }

private:
    std::unordered_map<PeerId, std::vector<ConnectionId>> connections_;
};

}  // namespace p2p::swarm
