// The (peer, address) pairs learnt from mDNS answers, each until its TTL runs out.
// Bounded: once full, a new pair pushes out the one that would expire first, so
// a link flooded with made-up peers cannot keep a fresh real one out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::mdns {

using PeerAddress = std::pair<PeerId, Multiaddr>;

struct PeerAddressHash {
    std::size_t operator()(const PeerAddress& pair) const noexcept {
        return std::hash<PeerId>{}(pair.first) * 31 + std::hash<Multiaddr>{}(pair.second);
    }
};

class DiscoveredPeers {
public:
    using Clock = std::chrono::steady_clock;

    explicit DiscoveredPeers(std::size_t capacity) : capacity_(capacity) {}

    struct Inserted {
        bool added = false;                  // false: a known pair, refreshed
        std::optional<PeerAddress> evicted;  // pushed out to make room for it
    };
    // A known pair gets the later of its two expiry times. A new pair in a full
    // table evicts the one with the earliest expiry (the oldest pair among equals).
    Inserted insert(const PeerId& peer, const Multiaddr& address, Clock::time_point expires);

    // Ends the pair now (a goodbye with TTL 0); true when it was known.
    bool remove(const PeerId& peer, const Multiaddr& address);

    // Removes and returns the pairs whose time has come, in insertion order.
    std::vector<PeerAddress> take_expired(Clock::time_point now);

    // In insertion order.
    std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
    std::optional<Clock::time_point> next_expiry() const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        PeerAddress pair;
        Clock::time_point expires;
    };
    using Order = std::uint64_t;
    PeerAddress erase(Order order);

    std::size_t capacity_;
    Order next_order_ = 0;
    std::map<Order, Entry> entries_;  // by insertion order
    std::unordered_map<PeerAddress, Order, PeerAddressHash> orders_;
    std::set<std::pair<Clock::time_point, Order>> by_expiry_;
};

}  // namespace p2p::mdns
