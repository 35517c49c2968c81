// The XX state machine: the cacophony vector for Noise_XX_25519_ChaChaPoly_SHA256,
// and the ways a handshake must fail.
#include <gtest/gtest.h>

#include <functional>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hex_helpers.hpp"
#include "p2p/noise/handshake.hpp"
#include "p2p/noise/payload.hpp"

namespace p2p::noise {
namespace {

using test_hex::from_hex;

// Builds a keypair from a hex secret taken from the vector.
X25519Keypair key(std::string_view hex) { return *X25519Keypair::from_secret(from_hex(hex)); }

X25519Keypair random_key() { return *X25519Keypair::generate(); }

// Pairs each payload with the exact bytes expected on the wire for it.
struct VectorMessage {
    const char* payload;
    const char* ciphertext;
};

// cacophony's vector (as shipped with the snow test suite): prologue "John Galt".
constexpr const char* vector_prologue = "4a6f686e2047616c74";
// The first three entries are the handshake messages in XX order; the rest are transport messages.
constexpr VectorMessage vector_messages[] = {
    {"4c756477696720766f6e204d69736573",
     "ca35def5ae56cec33dc2036731ab14896bc4c75dbb07a61f879f8e3afa4c79444c756477696720766f6e204d69736573"},
    {"4d757272617920526f746862617264",
     "95ebc60d2b1fa672c1f46a8aa265ef51bfe38e7ccb39ec5be34069f14480884381cbad1f276e038c48378ffce2b65285e08d6b68aaa3"
     "629a5a8639392490e5b9bd5269c2f1e4f488ed8831161f19b7815528f8982ffe09be9b5c412f8a0db50f8814c7194e83f23dbd8d162c"
     "9326ad"},
    {"462e20412e20486179656b",
     "c7195ffacac1307ff99046f219750fc47693e23c3cb08b89c2af808b444850a80ae475b9df0f169ae80a89be0865b57f58c9fea0d4ec"
     "82a286427402f113e4b6ae769a1d95941d49b25030"},
    // Transport messages, alternating from the responder.
    {"4361726c204d656e676572", "96763ed773f8e47bb3712f0e29b3060ffc956ffc146cee53d5e1df"},
    {"4a65616e2d426170746973746520536179", "3e40f15f6f3a46ae446b253bf8b1d9ffb6ed9b174d272328ff91a7e2e5c79c07f5"},
    {"457567656e2042f6686d20766f6e2042617765726b",
     "eb3f3515110702e047a6c9da4478b6ead94873c11c0f2d710ddb3f09fce024b3a58502ae3f"},
};

// Encrypts with empty associated data and appends the tag, giving the ciphertext-then-tag layout
// the vector uses.
std::vector<std::uint8_t> seal(CipherState& cipher, std::vector<std::uint8_t> data) {
    std::array<std::uint8_t, chachapoly_tag_size> tag{};
    EXPECT_TRUE(cipher.encrypt_in_place({}, data, tag));
    data.insert(data.end(), tag.begin(), tag.end());
    return data;
}

TEST(NoiseHandshake, ReproducesCacophonyVector) {
    const auto prologue = from_hex(vector_prologue);
    // The arguments are role, static key, prologue and ephemeral key. Fixed ephemerals make every
    // message deterministic, so the output can match the vector.
    XxHandshake initiator(Role::initiator, key("e61ef9919cde45dd5f82166404bd08e38bceb5dfdfded0a34c8df7ed542214d1"),
                          prologue, key("893e28b9dc6ca8d611ab664754b8ceb7bac5117349a4439a6b0569da977c464a"));
    XxHandshake responder(Role::responder, key("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893"),
                          prologue, key("bbdb4cdbd309f1a1f2e1456967fe288cadd6f712d65dc7b7793d5e63da6b375b"));

    // The initiator writes messages 0 and 2 and the responder writes message 1. Each must match
    // the vector byte for byte and decrypt back to its payload on the other side.
    for (int i = 0; i < 3; ++i) {
        auto& writer = i % 2 == 0 ? initiator : responder;
        auto& reader = i % 2 == 0 ? responder : initiator;
        auto message = writer.write_message(from_hex(vector_messages[i].payload));
        ASSERT_TRUE(message) << i;
        EXPECT_EQ(*message, from_hex(vector_messages[i].ciphertext)) << "message " << i;
        auto payload = reader.read_message(*message);
        ASSERT_TRUE(payload) << payload.error().describe();
        EXPECT_EQ(*payload, from_hex(vector_messages[i].payload));
    }
    // Split follows all three messages and yields the transport ciphers, the handshake hash and
    // the peer's static key.
    auto init_keys = initiator.split();
    auto resp_keys = responder.split();
    ASSERT_TRUE(init_keys && resp_keys);
    // The vector's own handshake_hash field follows another convention; every
    // ciphertext above depends on the running hash, so agreement is checked here.
    EXPECT_EQ(resp_keys->handshake_hash, init_keys->handshake_hash);
    // The initiator learned the responder's static public key from message 2.
    EXPECT_EQ(init_keys->remote_static, key("4a3acbfdb163dec651dfa3194dece676d437029c62a408b4c5ea9114246e4893").public_key());

    for (int i = 3; i < 6; ++i) {
        // Entries 3 and 5 are sealed by the responder and entry 4 by the initiator.
        auto& sender = i % 2 == 1 ? resp_keys->send : init_keys->send;
        EXPECT_EQ(seal(sender, from_hex(vector_messages[i].payload)), from_hex(vector_messages[i].ciphertext))
            << "message " << i;
    }
}

// Each side gets a fresh static key; only role and static key are passed.
struct Pair {
    XxHandshake initiator{Role::initiator, random_key()};
    XxHandshake responder{Role::responder, random_key()};
};

TEST(NoiseHandshake, RandomKeysAgreeOnTransportKeys) {
    Pair p;
    auto m1 = p.initiator.write_message({});
    ASSERT_TRUE(m1);
    // Message 1 carries only the 32-byte ephemeral key. No cipher key exists yet, so the empty
    // payload adds no tag.
    EXPECT_EQ(m1->size(), 32u);
    ASSERT_TRUE(p.responder.read_message(*m1));
    auto m2 = p.responder.write_message(std::vector<std::uint8_t>{9});
    ASSERT_TRUE(m2);
    // Message 2 is a 32-byte ephemeral key, a 32-byte static key plus its 16-byte tag, then the
    // one-byte payload and its 16-byte tag: 97 bytes.
    EXPECT_EQ(m2->size(), 32u + 48u + 1u + 16u);
    ASSERT_TRUE(p.initiator.read_message(*m2));
    auto m3 = p.initiator.write_message({});
    ASSERT_TRUE(m3);
    ASSERT_TRUE(p.responder.read_message(*m3));
    auto a = p.initiator.split();
    auto b = p.responder.split();
    ASSERT_TRUE(a && b);
    std::vector<std::uint8_t> data = {1, 2, 3};
    auto sealed = seal(a->send, data);
    std::array<std::uint8_t, chachapoly_tag_size> tag{};
    // The last 16 bytes are the tag and the first 3 the ciphertext. The responder's receive cipher
    // must open what the initiator's send cipher sealed.
    std::copy(sealed.end() - 16, sealed.end(), tag.begin());
    auto body = std::span(sealed).first(3);
    ASSERT_TRUE(b->receive.decrypt_in_place({}, body, tag));
    EXPECT_EQ(std::vector<std::uint8_t>(body.begin(), body.end()), data);
}

TEST(NoiseHandshake, CorruptedOrShortMessagesEndTheHandshake) {
    struct Case {
        const char* name;
        int message;  // which message (1..3) is damaged
        std::function<void(std::vector<std::uint8_t>&)> damage;
    };
    // Offsets follow the layouts with a 3-byte payload. Message 2 is the ephemeral key (0..31),
    // the encrypted static key (32..79), then payload and tag. Message 3 is the encrypted static
    // key (0..47), the payload (48..50), then its tag. Each damage therefore lands in a known
    // field.
    const Case cases[] = {
        {"message 1 empty", 1, [](auto& m) { m.clear(); }},
        {"message 1 truncated", 1, [](auto& m) { m.resize(31); }},
        {"message 1 low-order key", 1, [](auto& m) { std::fill(m.begin(), m.begin() + 32, 0); }},
        {"message 2 static key flipped", 2, [](auto& m) { m[40] ^= 1; }},
        {"message 2 payload tag flipped", 2, [](auto& m) { m.back() ^= 1; }},
        {"message 2 without payload tag", 2, [](auto& m) { m.resize(80); }},
        {"message 2 only an ephemeral key", 2, [](auto& m) { m.resize(32); }},
        {"message 3 static key flipped", 3, [](auto& m) { m[0] ^= 1; }},
        {"message 3 truncated", 3, [](auto& m) { m.resize(47); }},
        {"message 3 payload flipped", 3, [](auto& m) { m[50] ^= 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::vector<std::uint8_t> payload = {'p', 'a', 'y'};
        bool failed = false;
        for (int i = 1; i <= 3 && !failed; ++i) {
            auto& writer = i % 2 == 1 ? p.initiator : p.responder;
            auto& reader = i % 2 == 1 ? p.responder : p.initiator;
            auto m = writer.write_message(payload);
            ASSERT_TRUE(m);
            if (i == c.message) {
                c.damage(*m);
                // A bad ephemeral key shows when the reader next mixes it in.
                bool ok = reader.read_message(*m).ok();
                // A case passes whether the read itself fails or the reader's own next write does.
                if (ok && reader.is_my_turn()) ok = reader.write_message(payload).ok();
                EXPECT_FALSE(ok);
                failed = true;
                // A failed handshake stays failed.
                EXPECT_FALSE(reader.is_my_turn());
                EXPECT_FALSE(reader.read_message(*m));
                EXPECT_FALSE(reader.write_message({}));
                EXPECT_FALSE(reader.split());
            } else {
                ASSERT_TRUE(reader.read_message(*m));
            }
        }
        // Confirms the loop reached the damaged message.
        EXPECT_TRUE(failed);
    }
}

TEST(NoiseHandshake, OutOfTurnCallsAndEarlySplitFail) {
    Pair p;
    // The responder cannot speak first, the initiator cannot read before its first write, and
    // split needs a finished handshake.
    EXPECT_FALSE(p.responder.write_message({}));
    EXPECT_FALSE(p.initiator.read_message(std::vector<std::uint8_t>(32)));
    EXPECT_FALSE(p.initiator.split());
    // A payload of the full maximum size leaves no room for the 32-byte ephemeral key, so message
    // 1 is refused.
    EXPECT_FALSE(p.initiator.write_message(std::vector<std::uint8_t>(kMaxMessageSize)));  // 32 + 65535 bytes
}

// The fuzz seeds were made by a separate implementation (Python's
// `cryptography`) with the keys the fuzz target uses: all-1 and all-3 static
// secrets, all-2 and all-4 ephemerals, libp2p payloads signed by ed25519 seeds.
std::vector<std::uint8_t> seed_file(const char* name) {
    // Corpus files are found under the source root named by the environment variable, or under the
    // current directory when it is unset.
    const char* root = std::getenv("VORN_SOURCE_DIR");
    std::filesystem::path path = std::filesystem::path(root ? root : ".") / "tests/fuzz/corpus/noise_handshake" / name;
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    // Reads the whole file. A missing file yields empty bytes, which the expectation above
    // reports.
    std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), {}};
    if (!bytes.empty()) bytes.erase(bytes.begin());  // the fuzz target's mode byte
    return bytes;
}

// A secret of 32 identical bytes, matching the keys the seed files were made with.
X25519Keypair filled_key(std::uint8_t fill) { return *X25519Keypair::from_secret(std::vector<std::uint8_t>(32, fill)); }

TEST(NoiseHandshake, AcceptsMessagesFromAnIndependentImplementation) {
    // The fixed ephemerals make this side's message 1 the same bytes the seed's message 2
    // answered.
    XxHandshake initiator(Role::initiator, filled_key(1), {}, filled_key(2));
    XxHandshake responder(Role::responder, filled_key(3), {}, filled_key(4));
    auto m1 = initiator.write_message({});
    ASSERT_TRUE(m1 && responder.read_message(*m1));

    // The initiator reads the seed's message 2 instead of one written by the responder.
    auto payload2 = initiator.read_message(seed_file("msg2_valid"));
    ASSERT_TRUE(payload2) << payload2.error().describe();
    EXPECT_EQ(*initiator.remote_static(), filled_key(3).public_key());
    // verify_payload checks the signed payload against the static key learned in the handshake and
    // returns the peer it names.
    auto peer = verify_payload(*payload2, *initiator.remote_static());
    ASSERT_TRUE(peer) << peer.error().describe();

    // The seed's message 3 follows a message 2 with an empty payload.
    auto m2 = responder.write_message({});
    ASSERT_TRUE(m2);
    auto payload3 = responder.read_message(seed_file("msg3_valid"));
    ASSERT_TRUE(payload3) << payload3.error().describe();
    EXPECT_EQ(*responder.remote_static(), filled_key(1).public_key());
    auto initiator_peer = verify_payload(*payload3, *responder.remote_static());
    ASSERT_TRUE(initiator_peer) << initiator_peer.error().describe();
    // The two payloads come from different signing keys, so they must name different peers.
    EXPECT_NE(initiator_peer->peer, peer->peer);
}

}  // namespace
}  // namespace p2p::noise
