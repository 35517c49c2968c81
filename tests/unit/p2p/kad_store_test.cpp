// The in-memory Kademlia store: its limits and refusal texts.
#include <gtest/gtest.h>

#include "p2p/protocols/kad/record_store.hpp"

namespace {

using p2p::kad::Bytes;
using p2p::kad::MemoryStore;
using p2p::kad::ProviderRecord;
using p2p::kad::Record;

// For i below 10, e.g. "/test/1", the key is 7 bytes.
Bytes key_of(std::size_t i) {
    std::string text = "/test/" + std::to_string(i);
    return Bytes(text.begin(), text.end());
}

TEST(KadStore, ValueSizeLimitIsExclusive) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    // 66'559 bytes is the largest value accepted and 66'560 the smallest refused, so the limit
    // itself is excluded.
    const Case cases[] = {{0, true}, {66'559, true}, {66'560, false}, {70'000, false}};
    for (const auto& c : cases) {
        // A fresh store for each case, so an accepted value cannot affect the next case.
        MemoryStore store(p2p::PeerId::random());
        auto r = store.put(Record{key_of(1), Bytes(c.size, 0xab), std::nullopt, std::nullopt});
        EXPECT_EQ(r.ok(), c.accepted) << c.size;
        if (!r) {
            EXPECT_EQ(r.error().describe(), "the record value is too large");
            // A refused put leaves no record behind.
            EXPECT_EQ(store.get(key_of(1)), nullptr);
        }
    }
}

TEST(KadStore, NewKeyBeyondLimitIsRefusedButReplacementIsNot) {
    MemoryStore store(p2p::PeerId::random());
    // 1024 records fill the store by count under the default config.
    for (std::size_t i = 0; i < 1024; ++i)
        ASSERT_TRUE(store.put(Record{key_of(i), Bytes{1}, std::nullopt, std::nullopt}).ok()) << i;
    // A new key beyond the count is refused, and the count stays at 1024.
    auto refused = store.put(Record{key_of(1024), Bytes{1}, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().describe(), "the store cannot contain any more records");
    EXPECT_EQ(store.num_records(), 1024u);

    // Replacing an existing key in a full store is accepted, because the count does not grow.
    ASSERT_TRUE(store.put(Record{key_of(7), Bytes{9, 9}, std::nullopt, std::nullopt}).ok());
    ASSERT_NE(store.get(key_of(7)), nullptr);
    EXPECT_EQ(store.get(key_of(7))->value, (Bytes{9, 9}));

    store.remove(key_of(7));
    // Removing one record frees a slot for a brand-new key.
    EXPECT_TRUE(store.put(Record{key_of(2000), Bytes{1}, std::nullopt, std::nullopt}).ok());
}

// A store full of peers' records makes room for ours, taking the peer's record
// that expires first (one without expiry last); only our own can fill it.
TEST(KadStore, OurRecordEvictsThePeerRecordThatExpiresFirst) {
    auto local = p2p::PeerId::random();
    p2p::kad::StoreConfig config;
    config.max_records = 4;
    MemoryStore store(local, config);
    auto now = p2p::kad::Clock::now();
    // Peer records expire at 3h, never, 1h and 2h, so ours evict them in the order key 2, 3, 0,
    // then 1, the one without expiry.
    std::optional<p2p::kad::Clock::time_point> expiries[] = {now + std::chrono::hours(3), std::nullopt,
                                                             now + std::chrono::hours(1), now + std::chrono::hours(2)};
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(store.put(Record{key_of(i), Bytes{1}, std::nullopt, expiries[i]}).ok());
    // A record from a peer (no publisher) is refused when the store is full; only ours can evict.
    EXPECT_FALSE(store.put(Record{key_of(10), Bytes{1}, std::nullopt, std::nullopt}).ok()) << "a peer's is refused";

    struct Step {
        std::size_t ours;
        std::size_t evicted;
    };
    // Each record of ours evicts one peer record, keeping the count at 4.
    for (const auto& step : {Step{20, 2}, Step{21, 3}, Step{22, 0}, Step{23, 1}}) {
        ASSERT_TRUE(store.put(Record{key_of(step.ours), Bytes{2}, local, std::nullopt}).ok()) << step.ours;
        EXPECT_EQ(store.get(key_of(step.evicted)), nullptr) << step.ours;
        EXPECT_EQ(store.num_records(), 4u);
    }
    // All four slots now hold records of ours, so there is nothing left to evict.
    auto full = store.put(Record{key_of(24), Bytes{2}, local, std::nullopt});
    ASSERT_FALSE(full.ok()) << "no peer's record is left to make room";
    EXPECT_EQ(full.error().describe(), "the store cannot contain any more records");
    for (std::size_t i = 20; i < 24; ++i) EXPECT_NE(store.get(key_of(i)), nullptr) << i;
}

// Bytes of keys and values of the records not published by `local`.
std::size_t peer_bytes_held(const MemoryStore& store) {
    // Records with no publisher count as peers', since an empty optional never equals the local
    // peer.
    std::size_t bytes = 0;
    for (const auto& r : store.records())
        if (r.publisher != store.local_peer()) bytes += r.key.size() + r.value.size();
    return bytes;
}

// Peers' records are bounded in bytes, refused like a full store; ours never
// count, and replacing, evicting and removing give the bytes back.
TEST(KadStore, PeerRecordBytesAreBoundedButOursAlwaysFit) {
    auto local = p2p::PeerId::random();
    {
        MemoryStore store(local);
        std::size_t refused = 0;
        for (std::size_t i = 0; i < 1024; ++i) {
            // 64 KiB values reach the byte bound for peer records before the count of 1024, so
            // some of these puts are refused.
            auto r = store.put(Record{key_of(i), Bytes(64 * 1024, 0x5a), std::nullopt, std::nullopt});
            if (r.ok()) continue;
            ++refused;
            EXPECT_EQ(r.error().describe(), "the store cannot contain any more records");
        }
        EXPECT_GT(refused, 0u);
        EXPECT_LE(peer_bytes_held(store), store.config().max_peer_record_bytes);
        // The store's running byte count must match a recount over its records.
        EXPECT_EQ(store.peer_record_bytes(), peer_bytes_held(store));
        // A 64 KiB record of ours still fits even though peer records have reached their bound.
        ASSERT_TRUE(store.put(Record{key_of(5000), Bytes(64 * 1024, 1), local, std::nullopt}).ok());
        EXPECT_NE(store.get(key_of(5000)), nullptr);
    }

    // 4 records and 100 bytes of peer records at most. Trace: 50, then 100 at the bound; 7 + 0 =
    // 107 is refused; replacing key 1 with 7 + 13 = 20 bytes gives 70; key 4 adds 30 for 100; our
    // key 5 hits the count and evicts key 1 (80); ours replacing key 2 drops its 50, leaving 30.
    p2p::kad::StoreConfig config;
    config.max_records = 4;
    config.max_peer_record_bytes = 100;
    MemoryStore store(local, config);
    struct Step {
        std::size_t key;  // key_of(key) is 7 bytes
        std::size_t value_size;
        bool ours;
        bool accepted;
        std::size_t held;  // peers' bytes after the step
        // The default `gone` is key 9, which is never stored, so steps that evict nothing still
        // pass this check.
        std::size_t gone = 9;  // a key no longer stored after the step
    };
    const Step steps[] = {
        {1, 43, false, true, 50},   {2, 43, false, true, 100},   // exactly at the bound
        {3, 0, false, false, 100},                                 // one byte past it
        {3, 500, true, true, 100},                                 // ours do not count
        {1, 13, false, true, 70},                                  // a smaller replacement gives bytes back
        {4, 23, false, true, 100},  {5, 1, true, true, 80, 1},     // store full by count: a peer's is evicted
        {1, 13, false, false, 80},                                 // and a peer's is refused by count
        {2, 43, true, true, 30},                                   // ours replacing a peer's
    };
    for (const auto& step : steps) {
        // Our records carry the local peer as publisher; peers' records carry none.
        auto r = store.put(Record{key_of(step.key), Bytes(step.value_size, 7), step.ours ? std::optional(local) : std::nullopt,
                                  std::nullopt});
        EXPECT_EQ(r.ok(), step.accepted) << step.key << "/" << step.value_size;
        if (!r) {
            EXPECT_EQ(r.error().describe(), "the store cannot contain any more records");
        }
        EXPECT_EQ(peer_bytes_held(store), step.held) << step.key << "/" << step.value_size;
        EXPECT_EQ(store.peer_record_bytes(), step.held) << step.key << "/" << step.value_size;
        EXPECT_EQ(store.get(key_of(step.gone)), nullptr) << step.key << "/" << step.value_size;
    }
    // Removing key 4 takes away the last 30 peer bytes; `remove_expired` finds nothing to drop,
    // since no record has an expiry.
    store.remove(key_of(4));
    store.remove_expired(p2p::kad::Clock::now());
    EXPECT_EQ(store.peer_record_bytes(), 0u);
    // 7 + 93 = 100 bytes fills the freed budget exactly.
    EXPECT_TRUE(store.put(Record{key_of(6), Bytes(93, 7), std::nullopt, std::nullopt}).ok()) << "the budget is free again";
}

TEST(KadStore, ProvidersPerKeyAreCappedAndUpdatedInPlace) {
    auto local = p2p::PeerId::random();
    MemoryStore store(local);
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < 21; ++i) peers.push_back(p2p::PeerId::random());
    // 21 providers for one key; all are accepted, but only 20 are kept.
    for (const auto& p : peers) ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(1), p, std::nullopt, {}}).ok());
    auto kept = store.providers(key_of(1));
    ASSERT_EQ(kept.size(), 20u);
    for (const auto& p : kept) EXPECT_NE(p.provider, peers.back()) << "a full list keeps its first providers";

    auto address = p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001");
    ASSERT_TRUE(address.ok());
    // Re-adding peers[3] with an address updates its entry where it stands: the list stays at 20
    // and index 3 now has the address.
    ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(1), peers[3], std::nullopt, {*address}}).ok());
    kept = store.providers(key_of(1));
    EXPECT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept[3].addresses.size(), 1u);

    // Only keys provided by the local peer appear in `provided()`.
    ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(2), local, std::nullopt, {}}).ok());
    ASSERT_EQ(store.provided().size(), 1u);
    EXPECT_EQ(store.provided()[0].key, key_of(2));
}

TEST(KadStore, ProvidedKeysBeyondLimitAreRefused) {
    auto local = p2p::PeerId::random();
    MemoryStore store(local);
    // 1024 keys provided by the local peer reach the default limit.
    for (std::size_t i = 0; i < 1024; ++i)
        ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(i), local, std::nullopt, {}}).ok());
    auto refused = store.add_provider(ProviderRecord{key_of(1024), local, std::nullopt, {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().describe(), "the store cannot contain any more provider records");
    // The limit applies to keys we provide; another peer providing an existing key is still
    // accepted.
    EXPECT_TRUE(store.add_provider(ProviderRecord{key_of(5), p2p::PeerId::random(), std::nullopt, {}}).ok());
}

TEST(KadStore, ExpiredEntriesAreDropped) {
    MemoryStore store(p2p::PeerId::random());
    auto now = p2p::kad::Clock::now();
    // A record whose expiry is already past is still accepted by `put`; only `remove_expired`
    // drops it.
    ASSERT_TRUE(store.put(Record{key_of(1), Bytes{1}, std::nullopt, now - std::chrono::seconds(1)}).ok());
    ASSERT_TRUE(store.put(Record{key_of(2), Bytes{1}, std::nullopt, now + std::chrono::hours(1)}).ok());
    ASSERT_TRUE(store.put(Record{key_of(3), Bytes{1}, std::nullopt, std::nullopt}).ok());
    // The provider expires exactly at `now`, and `remove_expired(now)` drops it, so an expiry
    // equal to the time given counts as expired.
    ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(4), p2p::PeerId::random(), now, {}}).ok());
    store.remove_expired(now);
    EXPECT_EQ(store.get(key_of(1)), nullptr);
    EXPECT_NE(store.get(key_of(2)), nullptr);
    EXPECT_NE(store.get(key_of(3)), nullptr);
    EXPECT_TRUE(store.providers(key_of(4)).empty());
}

}  // namespace
