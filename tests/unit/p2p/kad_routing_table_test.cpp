// k-buckets: capacity, ordering, pending replacement and closest-peer lookup.
#include <gtest/gtest.h>

#include <algorithm>

#include "p2p/protocols/kad/routing_table.hpp"

namespace {

using namespace p2p::kad;
using Kind = UpdateOutcome::Kind;

// Dereferences the parse result without a check; each loopback address used here is expected to
// parse.
p2p::Multiaddr addr(int port) { return *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(port)); }

// Random peers that fall into the farthest bucket (half of all ids do).
std::vector<p2p::PeerId> peers_in_far_bucket(const KeyHash& local, std::size_t count) {
    // Each random id lands in bucket 255 about half the time, so 2000 tries almost surely yield
    // the count; callers assert the size they got.
    std::vector<p2p::PeerId> out;
    for (int i = 0; i < 2000 && out.size() < count; ++i) {
        auto p = p2p::PeerId::random();
        // Bucket 255 holds ids whose highest differing bit is the top bit of byte 0, as
        // `BucketIndexIsHighestDifferingBit` checks.
        if (bucket_index(local.distance(KeyHash::of(p))) == std::optional<std::size_t>(255)) out.push_back(p);
    }
    return out;
}

struct Fixture : ::testing::Test {
    p2p::PeerId local_peer = p2p::PeerId::random();
    KeyHash local = KeyHash::of(local_peer);
    // Buckets of 20 entries with a 60-second pending timeout; the pending-replacement tests below
    // rely on both numbers.
    RoutingTable table{local, 20, std::chrono::seconds(60)};
    Clock::time_point t0 = Clock::now();
};

TEST_F(Fixture, RefusesLocalKeyAndPeersWithoutAddress) {
    // The table refuses its own peer even when given an address.
    EXPECT_EQ(table.update(local_peer, addr(1), NodeStatus::connected, t0).kind, Kind::local);
    auto p = p2p::PeerId::random();
    // An unknown peer with no address is refused and nothing is stored.
    EXPECT_EQ(table.update(p, std::nullopt, NodeStatus::connected, t0).kind, Kind::no_address);
    EXPECT_EQ(table.size(), 0u);
    // Once known, a status change needs no address.
    EXPECT_EQ(table.update(p, addr(1), NodeStatus::disconnected, t0).kind, Kind::inserted);
    // The sequence runs inserted, updated by status alone, unchanged for an identical address and
    // status, then updated when a second address arrives.
    EXPECT_EQ(table.update(p, std::nullopt, NodeStatus::connected, t0).kind, Kind::updated);
    EXPECT_EQ(table.update(p, addr(1), NodeStatus::connected, t0).kind, Kind::unchanged);
    EXPECT_EQ(table.update(p, addr(2), NodeStatus::connected, t0).kind, Kind::updated);
    ASSERT_NE(table.find(p), nullptr);
    // The new address is added alongside the first rather than replacing it.
    EXPECT_EQ(table.find(p)->addresses.size(), 2u);
}

TEST_F(Fixture, FullBucketWithDisconnectedOldestTakesPendingThatReplacesItAfterTimeout) {
    auto peers = peers_in_far_bucket(local, 22);
    ASSERT_EQ(peers.size(), 22u);
    for (int i = 0; i < 20; ++i) {
        // Twenty disconnected peers fill bucket 255 exactly.
        auto r = table.update(peers[i], addr(1000 + i), NodeStatus::disconnected, t0);
        ASSERT_EQ(r.kind, Kind::inserted);
        EXPECT_EQ(r.bucket, std::optional<std::size_t>(255));
    }
    // The 21st peer cannot enter the full bucket; it is held as pending against the oldest entry,
    // peers[0], the first one inserted.
    auto r = table.update(peers[20], addr(2000), NodeStatus::connected, t0);
    ASSERT_EQ(r.kind, Kind::pending);
    EXPECT_EQ(r.oldest, peers[0]);
    EXPECT_EQ(table.update(peers[21], addr(2001), NodeStatus::connected, t0).kind, Kind::full)
        << "one pending entry per bucket";

    // One second before the timeout, no pending entry is applied.
    EXPECT_TRUE(table.apply_pending(t0 + std::chrono::seconds(59)).empty());
    EXPECT_EQ(table.next_pending_deadline(), t0 + std::chrono::seconds(60));
    // At exactly t0 + 60s the pending peer takes peers[0]'s place, and the bucket stays at 20
    // entries.
    auto applied = table.apply_pending(t0 + std::chrono::seconds(60));
    ASSERT_EQ(applied.size(), 1u);
    EXPECT_EQ(applied[0].inserted.peer, peers[20]);
    EXPECT_EQ(applied[0].evicted, peers[0]);
    EXPECT_EQ(table.find(peers[0]), nullptr);
    EXPECT_NE(table.find(peers[20]), nullptr);
    EXPECT_EQ(table.bucket_size(255), 20u);
    EXPECT_FALSE(table.has_pending(255));
}

TEST_F(Fixture, OldestReconnectingCancelsPendingEntry) {
    auto peers = peers_in_far_bucket(local, 21);
    ASSERT_EQ(peers.size(), 21u);
    for (int i = 0; i < 20; ++i) table.update(peers[i], addr(1000 + i), NodeStatus::disconnected, t0);
    ASSERT_EQ(table.update(peers[20], addr(2000), NodeStatus::connected, t0).kind, Kind::pending);
    // Once the oldest entry is connected again it is no longer a replacement candidate, so the
    // pending newcomer is dropped.
    table.set_status(peers[0], NodeStatus::connected);
    EXPECT_FALSE(table.has_pending(255));
    // Even an hour later there is nothing to apply, because the pending entry was cancelled rather
    // than delayed.
    EXPECT_TRUE(table.apply_pending(t0 + std::chrono::hours(1)).empty());
    EXPECT_NE(table.find(peers[0]), nullptr);
    EXPECT_EQ(table.find(peers[20]), nullptr);
}

TEST_F(Fixture, BucketOfConnectedPeersDropsNewcomers) {
    auto peers = peers_in_far_bucket(local, 21);
    ASSERT_EQ(peers.size(), 21u);
    for (int i = 0; i < 20; ++i) table.update(peers[i], addr(1000 + i), NodeStatus::connected, t0);
    // With every entry connected there is nothing to replace, so the newcomer is refused outright
    // and not remembered.
    EXPECT_EQ(table.update(peers[20], addr(2000), NodeStatus::connected, t0).kind, Kind::full);
    // A disconnect makes that peer the oldest candidate for replacement.
    table.set_status(peers[5], NodeStatus::disconnected);
    // The same newcomer, offered again after the disconnect, is now accepted as pending.
    auto r = table.update(peers[20], addr(2000), NodeStatus::connected, t0);
    EXPECT_EQ(r.kind, Kind::pending);
    EXPECT_EQ(r.oldest, peers[5]);
}

TEST_F(Fixture, ClosestMatchesSortedDistancesAndRemoveWorks) {
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < 60; ++i) {
        auto p = p2p::PeerId::random();
        // Buckets can fill up (roughly half of 60 random ids fall into bucket 255), so only peers
        // actually inserted go into the expected list.
        if (table.update(p, addr(i + 1), NodeStatus::connected, t0).kind == Kind::inserted) peers.push_back(p);
    }
    auto target = KeyHash::of(p2p::PeerId::random());
    std::sort(peers.begin(), peers.end(), [&](const auto& a, const auto& b) {
        return target.distance(KeyHash::of(a)) < target.distance(KeyHash::of(b));
    });
    auto closest = table.closest(target, 20);
    // Returns 20 peers, or fewer when fewer than 20 were inserted.
    ASSERT_EQ(closest.size(), std::min<std::size_t>(20, peers.size()));
    // The table's answer must match a brute-force sort by XOR distance, position by position.
    for (std::size_t i = 0; i < closest.size(); ++i) EXPECT_EQ(closest[i]->peer, peers[i]) << i;

    // Removing a peer works once; a second removal reports that the peer is absent.
    EXPECT_TRUE(table.remove(peers[0]));
    EXPECT_FALSE(table.remove(peers[0]));
    // After the nearest peer is removed, the next nearest moves to the front.
    EXPECT_EQ(table.closest(target, 1)[0]->peer, peers[1]);
}

// Equal keys have no bucket. The lowest bit, bit 0 of byte 31, gives bucket 0; the top bit of byte
// 0 gives 255. 0x10 in byte 1 is bit 4 of the bits 247..240 that byte covers, so 240 + 4 = 244.
TEST(KadKey, BucketIndexIsHighestDifferingBit) {
    KeyHash a{}, b{};
    EXPECT_EQ(bucket_index(a.distance(b)), std::nullopt);
    b.bytes[31] = 0x01;
    EXPECT_EQ(bucket_index(a.distance(b)), std::optional<std::size_t>(0));
    // b still differs in byte 31 as well; the higher differing bit alone decides the bucket.
    b.bytes[0] = 0x80;
    EXPECT_EQ(bucket_index(a.distance(b)), std::optional<std::size_t>(255));
    KeyHash c{};
    c.bytes[1] = 0x10;
    EXPECT_EQ(bucket_index(a.distance(c)), std::optional<std::size_t>(244));
}

}  // namespace
