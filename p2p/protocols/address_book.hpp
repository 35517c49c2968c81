// Addresses remembered per peer for later dials, for a bounded number of peers:
// the least recently used peer is forgotten first.
#pragma once

#include <cstddef>
#include <list>
#include <unordered_map>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::protocols {

class AddressBook {
public:
    // Both bounds are at least one.
    AddressBook(std::size_t max_peers, std::size_t max_addresses_per_peer);

    // Remembers one more address (the oldest of the peer's goes when it has too many).
    void add(const PeerId& peer, const Multiaddr& address);
    // The peer's addresses become exactly `addresses` (deduplicated, bounded).
    void replace(const PeerId& peer, const std::vector<Multiaddr>& addresses);
    void remove(const PeerId& peer, const Multiaddr& address);

    // The peer's addresses, oldest first; counts as a use of the peer.
    std::vector<Multiaddr> addresses(const PeerId& peer);

    std::size_t size() const noexcept { return index_.size(); }

private:
    struct Entry {
        PeerId peer;
        std::vector<Multiaddr> addresses;
    };
    using Order = std::list<Entry>;

    Entry& touch(const PeerId& peer);  // creates the entry, evicting when full
    void add_to(Entry& entry, const Multiaddr& address);

    std::size_t max_peers_;
    std::size_t max_addresses_;
    Order order_;  // most recently used first
    std::unordered_map<PeerId, Order::iterator> index_;
};

}  // namespace p2p::protocols
