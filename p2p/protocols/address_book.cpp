// AddressBook: an LRU list of peers with a small address list each.
#include "p2p/protocols/address_book.hpp"

#include <algorithm>

namespace p2p::protocols {

// Zero bounds become one: AddressBook(0, 0) keeps a single peer with a single address.
AddressBook::AddressBook(std::size_t max_peers, std::size_t max_addresses_per_peer)
    : max_peers_(std::max<std::size_t>(max_peers, 1)), max_addresses_(std::max<std::size_t>(max_addresses_per_peer, 1)) {}

AddressBook::Entry& AddressBook::touch(const PeerId& peer) {
    if (auto it = index_.find(peer); it != index_.end()) {
        // Splicing moves the node to the front without reallocating it, so the iterator stored in
        // index_ stays valid.
        order_.splice(order_.begin(), order_, it->second);
        return *it->second;
    }
    // When full, the least recently used peer at the back leaves the index before its node is
    // popped, because the erase reads its id from that node.
    if (index_.size() >= max_peers_) {
        index_.erase(order_.back().peer);
        order_.pop_back();
    }
    order_.push_front(Entry{peer, {}});
    index_.emplace(peer, order_.begin());
    return order_.front();
}

void AddressBook::add_to(Entry& entry, const Multiaddr& address) {
    auto& list = entry.addresses;
    // A known address is ignored and keeps its place; when full the oldest goes first, so with two
    // slots [a, b] plus c becomes [b, c].
    if (std::find(list.begin(), list.end(), address) != list.end()) return;
    if (list.size() >= max_addresses_) list.erase(list.begin());
    list.push_back(address);
}

void AddressBook::add(const PeerId& peer, const Multiaddr& address) { add_to(touch(peer), address); }

void AddressBook::replace(const PeerId& peer, const std::vector<Multiaddr>& addresses) {
    Entry& entry = touch(peer);
    // Rebuilt through add_to, so duplicates collapse and only the last addresses fit: with two
    // slots, [a, b, a, c] gives [b, c].
    entry.addresses.clear();
    for (const auto& a : addresses) add_to(entry, a);
}

// Removal does not count as a use, and an emptied entry stays in the book.
void AddressBook::remove(const PeerId& peer, const Multiaddr& address) {
    auto it = index_.find(peer);
    if (it == index_.end()) return;
    auto& list = it->second->addresses;
    list.erase(std::remove(list.begin(), list.end(), address), list.end());
}

// Returns a copy, so later changes to the book do not affect it.
std::vector<Multiaddr> AddressBook::addresses(const PeerId& peer) {
    auto it = index_.find(peer);
    if (it == index_.end()) return {};
    order_.splice(order_.begin(), order_, it->second);
    return it->second->addresses;
}

}  // namespace p2p::protocols
