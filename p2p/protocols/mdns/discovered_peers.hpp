// The (peer, address) pairs learnt from mDNS answers, each until its TTL runs out.
// Bounded: once full, new pairs are refused until old ones expire.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::mdns {

using PeerAddress = std::pair<PeerId, Multiaddr>;

class DiscoveredPeers {
public:
    using Clock = std::chrono::steady_clock;

    explicit DiscoveredPeers(std::size_t capacity) : capacity_(capacity) {}

    enum class Insert { added, refreshed, refused };
    // A known pair gets the later of its two expiry times.
    Insert insert(const PeerId& peer, const Multiaddr& address, Clock::time_point expires);

    // Ends the pair now (a goodbye with TTL 0); true when it was known.
    bool remove(const PeerId& peer, const Multiaddr& address);

    // Removes and returns the pairs whose time has come, in insertion order.
    std::vector<PeerAddress> take_expired(Clock::time_point now);

    std::vector<Multiaddr> addresses_of(const PeerId& peer) const;
    std::optional<Clock::time_point> next_expiry() const;
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        PeerId peer;
        Multiaddr address;
        Clock::time_point expires;
    };
    std::vector<Entry>::iterator find(const PeerId& peer, const Multiaddr& address);

    std::size_t capacity_;
    std::vector<Entry> entries_;
};

}  // namespace p2p::mdns
