// The in-memory Kademlia store: its limits and refusal texts.
#include <gtest/gtest.h>

#include "p2p/protocols/kad/record_store.hpp"

namespace {

using p2p::kad::Bytes;
using p2p::kad::MemoryStore;
using p2p::kad::ProviderRecord;
using p2p::kad::Record;

Bytes key_of(std::size_t i) {
    std::string text = "/test/" + std::to_string(i);
    return Bytes(text.begin(), text.end());
}

TEST(KadStore, ValueSizeLimitIsExclusive) {
    struct Case {
        std::size_t size;
        bool accepted;
    };
    const Case cases[] = {{0, true}, {66'559, true}, {66'560, false}, {70'000, false}};
    for (const auto& c : cases) {
        MemoryStore store(p2p::PeerId::random());
        auto r = store.put(Record{key_of(1), Bytes(c.size, 0xab), std::nullopt, std::nullopt});
        EXPECT_EQ(r.ok(), c.accepted) << c.size;
        if (!r) {
            EXPECT_EQ(r.error().describe(), "the record value is too large");
            EXPECT_EQ(store.get(key_of(1)), nullptr);
        }
    }
}

TEST(KadStore, NewKeyBeyondLimitIsRefusedButReplacementIsNot) {
    MemoryStore store(p2p::PeerId::random());
    for (std::size_t i = 0; i < 1024; ++i)
        ASSERT_TRUE(store.put(Record{key_of(i), Bytes{1}, std::nullopt, std::nullopt}).ok()) << i;
    auto refused = store.put(Record{key_of(1024), Bytes{1}, std::nullopt, std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().describe(), "the store cannot contain any more records");
    EXPECT_EQ(store.num_records(), 1024u);

    ASSERT_TRUE(store.put(Record{key_of(7), Bytes{9, 9}, std::nullopt, std::nullopt}).ok());
    ASSERT_NE(store.get(key_of(7)), nullptr);
    EXPECT_EQ(store.get(key_of(7))->value, (Bytes{9, 9}));

    store.remove(key_of(7));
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
    std::optional<p2p::kad::Clock::time_point> expiries[] = {now + std::chrono::hours(3), std::nullopt,
                                                             now + std::chrono::hours(1), now + std::chrono::hours(2)};
    for (std::size_t i = 0; i < 4; ++i)
        ASSERT_TRUE(store.put(Record{key_of(i), Bytes{1}, std::nullopt, expiries[i]}).ok());
    EXPECT_FALSE(store.put(Record{key_of(10), Bytes{1}, std::nullopt, std::nullopt}).ok()) << "a peer's is refused";

    struct Step {
        std::size_t ours;
        std::size_t evicted;
    };
    for (const auto& step : {Step{20, 2}, Step{21, 3}, Step{22, 0}, Step{23, 1}}) {
        ASSERT_TRUE(store.put(Record{key_of(step.ours), Bytes{2}, local, std::nullopt}).ok()) << step.ours;
        EXPECT_EQ(store.get(key_of(step.evicted)), nullptr) << step.ours;
        EXPECT_EQ(store.num_records(), 4u);
    }
    auto full = store.put(Record{key_of(24), Bytes{2}, local, std::nullopt});
    ASSERT_FALSE(full.ok()) << "no peer's record is left to make room";
    EXPECT_EQ(full.error().describe(), "the store cannot contain any more records");
    for (std::size_t i = 20; i < 24; ++i) EXPECT_NE(store.get(key_of(i)), nullptr) << i;
}

TEST(KadStore, ProvidersPerKeyAreCappedAndUpdatedInPlace) {
    auto local = p2p::PeerId::random();
    MemoryStore store(local);
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < 21; ++i) peers.push_back(p2p::PeerId::random());
    for (const auto& p : peers) ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(1), p, std::nullopt, {}}).ok());
    auto kept = store.providers(key_of(1));
    ASSERT_EQ(kept.size(), 20u);
    for (const auto& p : kept) EXPECT_NE(p.provider, peers.back()) << "a full list keeps its first providers";

    auto address = p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001");
    ASSERT_TRUE(address.ok());
    ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(1), peers[3], std::nullopt, {*address}}).ok());
    kept = store.providers(key_of(1));
    EXPECT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept[3].addresses.size(), 1u);

    ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(2), local, std::nullopt, {}}).ok());
    ASSERT_EQ(store.provided().size(), 1u);
    EXPECT_EQ(store.provided()[0].key, key_of(2));
}

TEST(KadStore, ProvidedKeysBeyondLimitAreRefused) {
    auto local = p2p::PeerId::random();
    MemoryStore store(local);
    for (std::size_t i = 0; i < 1024; ++i)
        ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(i), local, std::nullopt, {}}).ok());
    auto refused = store.add_provider(ProviderRecord{key_of(1024), local, std::nullopt, {}});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().describe(), "the store cannot contain any more provider records");
    EXPECT_TRUE(store.add_provider(ProviderRecord{key_of(5), p2p::PeerId::random(), std::nullopt, {}}).ok());
}

TEST(KadStore, ExpiredEntriesAreDropped) {
    MemoryStore store(p2p::PeerId::random());
    auto now = p2p::kad::Clock::now();
    ASSERT_TRUE(store.put(Record{key_of(1), Bytes{1}, std::nullopt, now - std::chrono::seconds(1)}).ok());
    ASSERT_TRUE(store.put(Record{key_of(2), Bytes{1}, std::nullopt, now + std::chrono::hours(1)}).ok());
    ASSERT_TRUE(store.put(Record{key_of(3), Bytes{1}, std::nullopt, std::nullopt}).ok());
    ASSERT_TRUE(store.add_provider(ProviderRecord{key_of(4), p2p::PeerId::random(), now, {}}).ok());
    store.remove_expired(now);
    EXPECT_EQ(store.get(key_of(1)), nullptr);
    EXPECT_NE(store.get(key_of(2)), nullptr);
    EXPECT_NE(store.get(key_of(3)), nullptr);
    EXPECT_TRUE(store.providers(key_of(4)).empty());
}

}  // namespace
