// k-bucket bookkeeping.
#include "p2p/protocols/kad/routing_table.hpp"

#include <algorithm>

namespace p2p::kad {

// Returns false for an address the entry already holds, leaving its place unchanged; otherwise
// appends it as the newest, first dropping the front (oldest) one once max_addresses are held, so
// a 17th distinct address pushes out the first one learnt.
bool RoutingTable::add_address(RoutingEntry& entry, const Multiaddr& address) {
    if (std::find(entry.addresses.begin(), entry.addresses.end(), address) != entry.addresses.end()) return false;
    if (entry.addresses.size() >= max_addresses) entry.addresses.erase(entry.addresses.begin());
    entry.addresses.push_back(address);
    return true;
}

// Disconnected entries go to the end of the disconnected run, connected ones to
// the very end: both runs stay ordered oldest first.
void RoutingTable::place(Bucket& bucket, RoutingEntry entry) {
    if (entry.status == NodeStatus::connected) {
        bucket.entries.push_back(std::move(entry));
        return;
    }
    // The connected run begins at the first connected entry; with none this is end(), so the
    // disconnected entry is appended.
    auto first_connected = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                                        [](const RoutingEntry& e) { return e.status == NodeStatus::connected; });
    bucket.entries.insert(first_connected, std::move(entry));
}

// Finds the bucket from the XOR distance, then takes the first case that applies: known entry, the
// bucket's pending peer, unknown peer without address, room in the bucket, or a full bucket that
// may take the peer as pending.
UpdateOutcome RoutingTable::update(const PeerId& peer, const std::optional<Multiaddr>& address, NodeStatus status,
                                   Clock::time_point now) {
    using Kind = UpdateOutcome::Kind;
    KeyHash key = KeyHash::of(peer);
    auto index = bucket_index(local_.distance(key));
    // Only the local key itself has no bucket index.
    if (!index) return {Kind::local, std::nullopt, std::nullopt};
    Bucket& bucket = buckets_[*index];

    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                           [&](const RoutingEntry& e) { return e.peer == peer; });
    if (it != bucket.entries.end()) {
        // The address is tried only when one is given; `added` feeds both `changed` and the
        // outcome's address_added.
        bool added = address && add_address(*it, *address);
        bool changed = added;
        // A connected report re-places the entry even with an unchanged status, moving it to the
        // end of the connected run as the most recent; a disconnected entry whose status is
        // unchanged keeps its place.
        if (it->status != status || status == NodeStatus::connected) {
            // A peer seen connected again becomes the most recent one; the oldest
            // entry coming back makes a waiting replacement pointless.
            bool was_oldest = it == bucket.entries.begin();
            changed = changed || it->status != status;
            RoutingEntry entry = std::move(*it);
            bucket.entries.erase(it);
            entry.status = status;
            place(bucket, std::move(entry));
            if (was_oldest && status == NodeStatus::connected) bucket.pending.reset();
        }
        return {changed ? Kind::updated : Kind::unchanged, index, std::nullopt, added};
    }

    // A peer already waiting only gets its address and status refreshed; its deadline stays, and
    // the outcome again names the oldest entry as worth a dial.
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        if (address) add_address(bucket.pending->entry, *address);
        bucket.pending->entry.status = status;
        return {Kind::pending, index, bucket.entries.front().peer};
    }

    // An unknown peer with no address is not stored.
    if (!address) return {Kind::no_address, index, std::nullopt};
    RoutingEntry entry{peer, key, {*address}, status};
    if (bucket.entries.size() < bucket_size_) {
        place(bucket, std::move(entry));
        return {Kind::inserted, index, std::nullopt};
    }
    // The oldest entry is first, and disconnected entries come before connected ones, so a
    // connected front means every entry is connected and none may be replaced; a bucket holds one
    // pending peer at most, so a second newcomer is dropped, not queued.
    if (bucket.entries.front().status == NodeStatus::connected || bucket.pending)
        return {Kind::full, index, std::nullopt};
    // apply_pending acts on this deadline, now plus pending_timeout_.
    bucket.pending = Pending{std::move(entry), now + pending_timeout_};
    return {Kind::pending, index, bucket.entries.front().peer};
}

// Reorders like update but never inserts and never adds an address; for the pending peer only its
// status changes, and apply_pending inserts it with that status.
void RoutingTable::set_status(const PeerId& peer, NodeStatus status) {
    auto index = bucket_index(local_.distance(KeyHash::of(peer)));
    if (!index) return;
    Bucket& bucket = buckets_[*index];
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        bucket.pending->entry.status = status;
        return;
    }
    auto it = std::find_if(bucket.entries.begin(), bucket.entries.end(),
                           [&](const RoutingEntry& e) { return e.peer == peer; });
    // Unlike update, a connected peer reported connected again is not moved to the most recent
    // place.
    if (it == bucket.entries.end() || it->status == status) return;
    bool was_oldest = it == bucket.entries.begin();
    RoutingEntry entry = std::move(*it);
    bucket.entries.erase(it);
    entry.status = status;
    place(bucket, std::move(entry));
    if (was_oldest && status == NodeStatus::connected) bucket.pending.reset();
}

// True when the peer was the pending one or an entry; a removed pending peer is not replaced, and
// a removed entry leaves room that the next update fills directly.
bool RoutingTable::remove(const PeerId& peer) {
    auto index = bucket_index(local_.distance(KeyHash::of(peer)));
    if (!index) return false;
    Bucket& bucket = buckets_[*index];
    if (bucket.pending && bucket.pending->entry.peer == peer) {
        bucket.pending.reset();
        return true;
    }
    auto n = std::erase_if(bucket.entries, [&](const RoutingEntry& e) { return e.peer == peer; });
    return n > 0;
}

// Only entries are touched, not a pending peer; an entry may be left with no address and stays in
// the table.
void RoutingTable::remove_address(const PeerId& peer, const Multiaddr& address) {
    auto index = bucket_index(local_.distance(KeyHash::of(peer)));
    if (!index) return;
    for (auto& e : buckets_[*index].entries) {
        if (e.peer == peer) std::erase(e.addresses, address);
    }
}

// Looks only at the peer's bucket entries, so a pending peer is not found.
const RoutingEntry* RoutingTable::find(const PeerId& peer) const {
    auto index = bucket_index(local_.distance(KeyHash::of(peer)));
    if (!index) return nullptr;
    for (const auto& e : buckets_[*index].entries)
        if (e.peer == peer) return &e;
    return nullptr;
}

// Collects every entry of every bucket with its distance to `target` and sorts only the first n;
// with 300 entries and count 20, just 20 are put in order. Pending peers are not included, and
// count 0 gives an empty result.
std::vector<const RoutingEntry*> RoutingTable::closest(const KeyHash& target, std::size_t count) const {
    std::vector<std::pair<Distance, const RoutingEntry*>> all;
    for (const auto& bucket : buckets_)
        for (const auto& e : bucket.entries) all.emplace_back(target.distance(e.key), &e);
    std::size_t n = std::min(count, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n), all.end(),
                      [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const RoutingEntry*> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(all[i].second);
    return out;
}

// The pending slot is cleared before the full-bucket check, so a newcomer dropped by the
// `continue` is gone for good.
std::vector<AppliedPending> RoutingTable::apply_pending(Clock::time_point now) {
    std::vector<AppliedPending> out;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        Bucket& bucket = buckets_[i];
        if (!bucket.pending || now < bucket.pending->deadline) continue;
        RoutingEntry entry = std::move(bucket.pending->entry);
        bucket.pending.reset();
        std::optional<PeerId> evicted;
        // A remove meanwhile may have made room; then the pending entry is just placed and nothing
        // is evicted.
        if (bucket.entries.size() >= bucket_size_) {
            // The oldest entry answered meanwhile: the newcomer is dropped.
            if (bucket.entries.front().status == NodeStatus::connected) continue;
            evicted = bucket.entries.front().peer;
            bucket.entries.erase(bucket.entries.begin());
        }
        // `place` takes a copy, so `entry` can still be moved into the result.
        place(bucket, entry);
        out.push_back(AppliedPending{std::move(entry), std::move(evicted), i});
    }
    return out;
}

// The earliest deadline among pending peers, none when no bucket has one: the time to call
// apply_pending next.
std::optional<Clock::time_point> RoutingTable::next_pending_deadline() const {
    std::optional<Clock::time_point> next;
    for (const auto& bucket : buckets_)
        if (bucket.pending && (!next || bucket.pending->deadline < *next)) next = bucket.pending->deadline;
    return next;
}

// Counts entries only; pending peers are not included.
std::size_t RoutingTable::size() const {
    std::size_t n = 0;
    for (const auto& bucket : buckets_) n += bucket.entries.size();
    return n;
}

}  // namespace p2p::kad
