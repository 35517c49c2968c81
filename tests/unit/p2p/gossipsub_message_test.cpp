// Gossipsub message authorship: ids, signatures and the validation modes.
#include "p2p/protocols/gossipsub/message_auth.hpp"

#include <gtest/gtest.h>

#include "p2p/multiformats/base58.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"

namespace {

using namespace p2p::gossipsub;

// Each instance generates a fresh ed25519 keypair and derives the peer id from its public key, so
// two instances in one test are two distinct authors.
struct Author_ {
    p2p::Ed25519Keypair key = p2p::Ed25519Keypair::generate();
    p2p::PeerId peer = p2p::PeerId::from_public_key(key.public_key());
};

TEST(GossipsubMessage, IdIsBase58SourceThenDecimalSequenceNumber) {
    Author_ a;
    // The sequence number 1234567890123 does not fit in 32 bits, so the expected id checks that
    // the full 64-bit value is printed in decimal after the base58 source.
    auto raw = build_message(Signed{a.key}, TopicHash{"chat"}, Bytes{1, 2}, 1234567890123ull);
    auto m = validate_message(raw, ValidationMode::strict);
    ASSERT_TRUE(m.ok()) << m.error().describe();
    EXPECT_EQ(default_message_id(*m).to_string(), a.peer.to_base58() + "1234567890123");

    // A default Message has neither a source nor a sequence number, so the id falls back to the
    // fixed peer id bytes named below and the digit 0.
    Message anonymous;
    anonymous.topic = TopicHash{"chat"};
    // Peer id bytes 00 01 00 in base58, then sequence number 0.
    EXPECT_EQ(default_message_id(anonymous).to_string(), p2p::base58_encode(Bytes{0, 1, 0}) + "0");
    // This pins the literal text, so a change in the base58 encoder fails here as well as in the
    // line above.
    EXPECT_EQ(default_message_id(anonymous).to_string(), "15R0");

    // Only the sequence number is missing here, so the id is the author's base58 peer id followed
    // by 0.
    Message no_seqno;
    no_seqno.source = a.peer;
    EXPECT_EQ(default_message_id(no_seqno).to_string(), a.peer.to_base58() + "0");
}

TEST(GossipsubMessage, SignedMessageCarriesSourceSeqnoSignatureAndNoKey) {
    Author_ a;
    auto raw = build_message(Signed{a.key}, TopicHash{"t"}, Bytes{9}, 0x0102030405060708ull);
    EXPECT_EQ(raw.source, a.peer.to_bytes());
    // The 64-bit sequence number is stored as 8 big-endian bytes, so 0x0102030405060708 becomes 1,
    // 2, ..., 8.
    EXPECT_EQ(raw.sequence_number, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
    ASSERT_TRUE(raw.signature.has_value());
    EXPECT_EQ(raw.signature->size(), 64u);
    EXPECT_FALSE(raw.key.has_value());  // the ed25519 key is inlined in the peer id
    // The signature is over the prefix and the message without signature and key.
    Bytes payload(signing_prefix.begin(), signing_prefix.end());
    // This rebuilds the signed bytes by hand: signing_prefix followed by the message encoded for
    // signing. Verification fails if either the prefix or the set of fields differs from what
    // build_message signed.
    auto body = encode_message_for_signing(raw);
    payload.insert(payload.end(), body.begin(), body.end());
    EXPECT_TRUE(a.key.public_key().verify(payload, *raw.signature));
}

// One valid signed message is built, and each variant below breaks one rule. Every variant is then
// checked against all four validation modes.
TEST(GossipsubMessage, ValidationTable) {
    Author_ a, other;
    auto good = build_message(Signed{a.key}, TopicHash{"t"}, Bytes{1, 2, 3}, 7);
    auto tampered = good;
    tampered.data = Bytes{1, 2, 4};
    auto bad_signature = good;
    (*bad_signature.signature)[0] ^= 1;
    auto wrong_author = good;
    // The signature is still a's, so the source no longer matches the signer.
    wrong_author.source = other.peer.to_bytes();
    auto unsigned_msg = build_message(Author{a.peer}, TopicHash{"t"}, Bytes{1}, 7);
    auto anonymous = build_message(Anonymous{}, TopicHash{"t"}, Bytes{1}, 7);
    auto with_matching_key = good;
    with_matching_key.key = a.key.public_key().to_protobuf();
    auto with_foreign_key = good;
    with_foreign_key.key = other.key.public_key().to_protobuf();
    auto bad_key = good;
    bad_key.key = Bytes{1, 2, 3};
    // These variants start from the unsigned message, so only the shape of the fields decides the
    // result.
    auto short_seqno = unsigned_msg;
    short_seqno.sequence_number = Bytes{1, 2, 3};
    auto empty_seqno = unsigned_msg;
    empty_seqno.sequence_number = Bytes{};
    auto bad_source = unsigned_msg;
    bad_source.source = Bytes{0xff, 0xff};
    auto no_topic = anonymous;
    no_topic.topic.reset();
    auto signature_without_source = good;
    signature_without_source.source.reset();

    struct Case {
        const char* name;
        RawMessage raw;
        // These are the expected ok() results, in the order strict, permissive, anonymous, none.
        // The none mode accepts every signature fault but still rejects a 3-byte seqno, a source
        // that is not a peer id, and a missing topic.
        bool strict, permissive, anonymous_mode, none;
    };
    const std::vector<Case> cases = {
        {"signed", good, true, true, false, true},
        {"tampered data", tampered, false, false, false, true},
        {"bad signature", bad_signature, false, false, false, true},
        {"signed by someone else", wrong_author, false, false, false, true},
        {"unsigned with author", unsigned_msg, false, true, false, true},
        {"anonymous", anonymous, false, true, true, true},
        {"matching key field", with_matching_key, true, true, false, true},
        {"key of another peer", with_foreign_key, false, false, false, true},
        {"undecodable key", bad_key, false, false, false, true},
        {"3-byte seqno", short_seqno, false, false, false, false},
        {"empty seqno counts as none", empty_seqno, false, true, false, true},
        {"source not a peer id", bad_source, false, false, false, false},
        {"no topic", no_topic, false, false, false, false},
        {"signature without source", signature_without_source, false, false, false, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(validate_message(c.raw, ValidationMode::strict).ok(), c.strict) << c.name;
        EXPECT_EQ(validate_message(c.raw, ValidationMode::permissive).ok(), c.permissive) << c.name;
        EXPECT_EQ(validate_message(c.raw, ValidationMode::anonymous).ok(), c.anonymous_mode) << c.name;
        EXPECT_EQ(validate_message(c.raw, ValidationMode::none).ok(), c.none) << c.name;
    }
    // In permissive mode an anonymous message validates to a Message whose source and sequence
    // number are unset, while its data is kept.
    auto m = validate_message(anonymous, ValidationMode::permissive);
    ASSERT_TRUE(m.ok());
    EXPECT_FALSE(m->source.has_value());
    EXPECT_FALSE(m->sequence_number.has_value());
    EXPECT_EQ(m->data, Bytes{1});
}

TEST(GossipsubMessage, SignatureSurvivesTheWire) {
    Author_ a;
    Rpc rpc;
    // The 1000-byte payload goes through encode_rpc and then decode_rpc. Strict validation
    // afterwards shows that the round trip keeps the signed bytes intact.
    rpc.messages.push_back(build_message(Signed{a.key}, TopicHash{"t"}, Bytes(1000, 5), 42));
    auto decoded = decode_rpc(encode_rpc(rpc));
    ASSERT_TRUE(decoded.ok());
    auto m = validate_message(decoded->messages.at(0), ValidationMode::strict);
    ASSERT_TRUE(m.ok()) << m.error().describe();
    EXPECT_EQ(m->source, a.peer);
    // The 8-byte sequence number from the wire decodes back to the integer 42.
    EXPECT_EQ(m->sequence_number, 42u);
}

}  // namespace
