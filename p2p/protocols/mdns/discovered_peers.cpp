// Table of discovered pairs, indexed by pair and by expiry so that a flood of
// answers costs a logarithm per pair, not a scan of the table.
#include "p2p/protocols/mdns/discovered_peers.hpp"

#include <algorithm>

namespace p2p::mdns {

// A known pair only has its expiry moved later, never earlier, and is re-indexed under the new
// time; it is not reported as added. With zero capacity nothing is stored. A full table first
// erases the pair that expires first and returns it as evicted. Each new pair takes the next order
// number, so orders grow with insertion.
DiscoveredPeers::Inserted DiscoveredPeers::insert(const PeerId& peer, const Multiaddr& address,
                                                  Clock::time_point expires) {
    PeerAddress pair{peer, address};
    if (auto known = orders_.find(pair); known != orders_.end()) {
        auto& entry = entries_.at(known->second);
        if (expires > entry.expires) {
            by_expiry_.erase({entry.expires, known->second});
            entry.expires = expires;
            by_expiry_.emplace(expires, known->second);
        }
        return Inserted{false, std::nullopt};
    }
    if (capacity_ == 0) return Inserted{false, std::nullopt};
    Inserted inserted{true, std::nullopt};
    if (entries_.size() >= capacity_) inserted.evicted = erase(by_expiry_.begin()->second);
    const Order order = next_order_++;
    orders_.emplace(pair, order);
    by_expiry_.emplace(expires, order);
    entries_.emplace(order, Entry{std::move(pair), expires});
    return inserted;
}

// Removes the pair from all three indexes; `order` must be present, because the iterator is used
// without a check.
PeerAddress DiscoveredPeers::erase(Order order) {
    auto it = entries_.find(order);
    PeerAddress pair = std::move(it->second.pair);
    by_expiry_.erase({it->second.expires, order});
    entries_.erase(it);
    orders_.erase(pair);
    return pair;
}

bool DiscoveredPeers::remove(const PeerId& peer, const Multiaddr& address) {
    auto known = orders_.find(PeerAddress{peer, address});
    if (known == orders_.end()) return false;
    erase(known->second);
    return true;
}

// Orders are collected first, because erasing while walking by_expiry_ would invalidate the
// iterator. Sorting by order reports the pairs in the order they were first inserted, not by
// expiry time.
std::vector<PeerAddress> DiscoveredPeers::take_expired(Clock::time_point now) {
    std::vector<Order> due;
    for (auto it = by_expiry_.begin(); it != by_expiry_.end() && it->first <= now; ++it) due.push_back(it->second);
    std::sort(due.begin(), due.end());
    std::vector<PeerAddress> expired;
    expired.reserve(due.size());
    for (const Order order : due) expired.push_back(erase(order));
    return expired;
}

// Walks every entry, so the cost grows with the table; the addresses come in the order their pairs
// were inserted.
std::vector<Multiaddr> DiscoveredPeers::addresses_of(const PeerId& peer) const {
    std::vector<Multiaddr> out;
    for (const auto& [order, entry] : entries_) {
        if (entry.pair.first == peer) out.push_back(entry.pair.second);
    }
    return out;
}

// by_expiry_ is ordered by time, so its first element is the earliest expiry.
std::optional<DiscoveredPeers::Clock::time_point> DiscoveredPeers::next_expiry() const {
    if (by_expiry_.empty()) return std::nullopt;
    return by_expiry_.begin()->first;
}

}  // namespace p2p::mdns
