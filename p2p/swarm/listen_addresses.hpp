// The node's current listen addresses, kept from the swarm's events: a
// behaviour that announces them feeds it every swarm event and re-announces
// when it reports a change.
#pragma once

#include <algorithm>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace p2p::swarm {

class ListenAddresses {
public:
    // True when the set changed.
    bool on_swarm_event(const FromSwarm& event) {
        if (const auto* added = std::get_if<NewListenAddr>(&event)) {
            if (contains(added->address)) return false;
            addresses_.push_back(added->address);
            return true;
        }
        if (const auto* expired = std::get_if<ExpiredListenAddr>(&event))
            return std::erase(addresses_, expired->address) > 0;
        return false;
    }

    bool contains(const Multiaddr& address) const {
        return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
    }
    // In the order they were first reported.
    const std::vector<Multiaddr>& addresses() const noexcept { return addresses_; }

private:
    std::vector<Multiaddr> addresses_;
};

}  // namespace p2p::swarm
