// The Kademlia routing table: 256 k-buckets by XOR distance from the local key.
// Each bucket keeps disconnected entries first and connected ones after, both
// oldest first. A new peer for a full bucket whose oldest entry is disconnected
// waits as the bucket's pending entry and replaces that entry when its time is
// up, unless the oldest entry reconnected meanwhile.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>
#include <vector>

#include "p2p/multiformats/multiaddr.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/protocols/kad/key.hpp"
#include "p2p/protocols/kad/record.hpp"

namespace p2p::kad {

enum class NodeStatus { disconnected, connected };

struct RoutingEntry {
    PeerId peer;
    KeyHash key;
    std::vector<Multiaddr> addresses;
    NodeStatus status = NodeStatus::disconnected;
};

struct UpdateOutcome {
    enum class Kind {
        inserted,  // a new entry
        updated,   // an existing entry got a new address or status
        unchanged, // an existing entry, nothing new
        pending,   // waits to replace the bucket's oldest, disconnected entry
        full,      // bucket full, nothing to replace: dropped
        local,     // the local key itself
        no_address // an unknown peer without an address: not inserted
    };
    Kind kind = Kind::unchanged;
    std::optional<std::size_t> bucket;
    // For `pending`: the disconnected entry it would replace, worth a dial to
    // find out whether it is still there.
    std::optional<PeerId> oldest;
    // For `updated`: the entry learnt a new address (not just a new status).
    bool address_added = false;
};

struct AppliedPending {
    RoutingEntry inserted;
    std::optional<PeerId> evicted;
    std::size_t bucket;
};

class RoutingTable {
public:
    // Addresses kept per entry; the oldest goes first.
    static constexpr std::size_t max_addresses = 16;

    RoutingTable(KeyHash local, std::size_t bucket_size, std::chrono::milliseconds pending_timeout)
        : local_(local), bucket_size_(bucket_size), pending_timeout_(pending_timeout) {}

    // Inserts the peer or updates its entry with the address (if any) and status.
    UpdateOutcome update(const PeerId& peer, const std::optional<Multiaddr>& address, NodeStatus status,
                         Clock::time_point now);
    // Only the status, for a peer that may or may not be in the table.
    void set_status(const PeerId& peer, NodeStatus status);
    bool remove(const PeerId& peer);
    void remove_address(const PeerId& peer, const Multiaddr& address);

    const RoutingEntry* find(const PeerId& peer) const;
    // Up to `count` entries nearest to `target`, nearest first.
    std::vector<const RoutingEntry*> closest(const KeyHash& target, std::size_t count) const;

    // Pending entries whose time is up, applied.
    std::vector<AppliedPending> apply_pending(Clock::time_point now);
    std::optional<Clock::time_point> next_pending_deadline() const;

    std::size_t size() const;
    std::size_t bucket_size(std::size_t index) const { return buckets_[index].entries.size(); }
    bool has_pending(std::size_t index) const { return buckets_[index].pending.has_value(); }
    const KeyHash& local_key() const { return local_; }

private:
    struct Pending {
        RoutingEntry entry;
        Clock::time_point deadline;
    };
    struct Bucket {
        std::vector<RoutingEntry> entries;
        std::optional<Pending> pending;
    };

    static bool add_address(RoutingEntry& entry, const Multiaddr& address);
    void place(Bucket& bucket, RoutingEntry entry);

    KeyHash local_;
    std::size_t bucket_size_;
    std::chrono::milliseconds pending_timeout_;
    std::array<Bucket, 256> buckets_;
};

}  // namespace p2p::kad
