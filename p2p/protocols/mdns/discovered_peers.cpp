// Table of discovered pairs; linear scans are fine at the sizes it is bounded to.
#include "p2p/protocols/mdns/discovered_peers.hpp"

#include <algorithm>

namespace p2p::mdns {

std::vector<DiscoveredPeers::Entry>::iterator DiscoveredPeers::find(const PeerId& peer, const Multiaddr& address) {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& e) { return e.peer == peer && e.address == address; });
}

DiscoveredPeers::Insert DiscoveredPeers::insert(const PeerId& peer, const Multiaddr& address,
                                                Clock::time_point expires) {
    if (auto it = find(peer, address); it != entries_.end()) {
        it->expires = std::max(it->expires, expires);
        return Insert::refreshed;
    }
    if (entries_.size() >= capacity_) return Insert::refused;
    entries_.push_back(Entry{peer, address, expires});
    return Insert::added;
}

bool DiscoveredPeers::remove(const PeerId& peer, const Multiaddr& address) {
    auto it = find(peer, address);
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
}

std::vector<PeerAddress> DiscoveredPeers::take_expired(Clock::time_point now) {
    std::vector<PeerAddress> expired;
    std::erase_if(entries_, [&](Entry& e) {
        if (e.expires > now) return false;
        expired.emplace_back(std::move(e.peer), std::move(e.address));
        return true;
    });
    return expired;
}

std::vector<Multiaddr> DiscoveredPeers::addresses_of(const PeerId& peer) const {
    std::vector<Multiaddr> out;
    for (const auto& e : entries_) {
        if (e.peer == peer) out.push_back(e.address);
    }
    return out;
}

std::optional<DiscoveredPeers::Clock::time_point> DiscoveredPeers::next_expiry() const {
    std::optional<Clock::time_point> next;
    for (const auto& e : entries_) {
        if (!next || e.expires < *next) next = e.expires;
    }
    return next;
}

}  // namespace p2p::mdns
