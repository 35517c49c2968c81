/*
 * Checks PeerId against a published Ed25519 vector in its text, byte, debug and fmt forms, then
 * covers parsing, key recovery, random generation, ordering, hashing and rejection of malformed
 * input. Ids that carry a key use the identity multihash, so the key can be read back out of the
 * id. Sha2-256 ids only parse and round-trip. Each test builds its own ids and shares no state.
 */
#include "p2p/multiformats/peer_id.hpp"

#include <gtest/gtest.h>

#include <map>
#include <unordered_set>

#include "hex_helpers.hpp"
#include "p2p/multiformats/base58.hpp"

namespace {

using test_hex::from_hex;
using test_hex::to_hex;

TEST(PeerId, PublishedEd25519KeyGivesTheKnownId) {
    // The peer-ids specification's Ed25519 vector; other libp2p stacks print this id.
    auto key = p2p::Ed25519PublicKey::from_protobuf(
        from_hex("080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e"));
    ASSERT_TRUE(key.ok());
    const auto id = p2p::PeerId::from_public_key(*key);
    EXPECT_EQ(id.to_base58(), "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    EXPECT_EQ(id.to_string(), id.to_base58());
    // The bytes are the 36-byte protobuf key behind a two-byte multihash header: 0x00 for identity
    // and 0x24 = 36 for the digest length.
    EXPECT_EQ(to_hex(id.to_bytes()), "0024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e");
    EXPECT_EQ(id.to_debug_string(), "PeerId(\"12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq\")");
    EXPECT_EQ(fmt::format("{}", id), id.to_base58());

    auto parsed = p2p::PeerId::from_base58("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq");
    ASSERT_TRUE(parsed.ok()) << parsed.error().describe();
    EXPECT_EQ(*parsed, id);
    // Parsing the text gives an equal id. Because the digest is the key itself, the same key comes
    // back out.
    ASSERT_TRUE(parsed->extract_public_key().has_value());
    EXPECT_EQ(*parsed->extract_public_key(), *key);
}

TEST(PeerId, HashedIdsParseButCarryNoKey) {
    auto id = p2p::PeerId::from_base58("QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
    ASSERT_TRUE(id.ok()) << id.error().describe();
    // The 34 bytes are code 0x12, a length byte and a 32-byte digest. A digest holds no key, so
    // none can be extracted.
    EXPECT_EQ(id->to_bytes().size(), 34u);
    EXPECT_EQ(id->to_bytes()[0], 0x12);
    EXPECT_EQ(id->to_base58(), "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5N");
    EXPECT_FALSE(id->extract_public_key().has_value());
}

TEST(PeerId, RandomIdsAreDistinctEd25519Ids) {
    std::unordered_set<p2p::PeerId> seen;
    for (int i = 0; i < 16; ++i) {
        const auto id = p2p::PeerId::random();
        EXPECT_TRUE(id.to_base58().starts_with("12D3KooW")) << id.to_base58();
        EXPECT_TRUE(id.extract_public_key().has_value());
        // insert returns false in .second for a repeat, so any duplicate among the 16 random ids
        // fails here.
        EXPECT_TRUE(seen.insert(id).second);
        EXPECT_EQ(*p2p::PeerId::from_bytes(id.to_bytes()), id);
    }
}

TEST(PeerId, OrderingAndHashFollowTheBytes) {
    const auto a = p2p::PeerId::random();
    const auto b = p2p::PeerId::random();
    const auto a_again = *p2p::PeerId::from_base58(a.to_base58());
    EXPECT_EQ(a, a_again);
    EXPECT_EQ(std::hash<p2p::PeerId>{}(a), std::hash<p2p::PeerId>{}(a_again));
    // operator< must agree with lexicographic comparison of the byte vectors, whichever of the two
    // random ids is smaller.
    EXPECT_EQ(a < b, a.to_bytes() < b.to_bytes());
    std::map<p2p::PeerId, int> ordered{{a, 1}, {b, 2}};
    // Looking up with a separately parsed but equal id finds the entry only if the map's ordering
    // treats equal bytes as equivalent.
    EXPECT_EQ(ordered.at(a_again), 1);
}

TEST(PeerId, RefusesBadTextAndBytes) {
    const std::string too_long(200, 'z');
    // The cases cover empty text, a character outside the alphabet, lengths that no longer match
    // the digest length, non-id text and over-long text.
    const std::string texts[] = {
        "",
        "12D3KooW0tg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq",  // '0' is not base58
        "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3p",   // one character short
        "QmYyQSo1c1Ym7orWxLYvCrM2EmxFTANf8wXmmE7DWjhx5",         // truncated sha2-256 id
        "hello",
        too_long,
        // identity multihash with a 43-byte digest, above the 42-byte limit
        p2p::base58_encode(from_hex("002b" + std::string(86, 'a'))),
    };
    for (const auto& text : texts) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(p2p::PeerId::from_base58(text).ok());
    }
    EXPECT_FALSE(p2p::PeerId::from_bytes({}).ok());
    // from_bytes also refuses empty bytes, and a two-byte header with another code and a
    // zero-length digest.
    EXPECT_FALSE(p2p::PeerId::from_bytes(from_hex("1100")).ok());
}

}  // namespace
