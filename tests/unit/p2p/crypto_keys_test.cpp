/*
 * Checks the Ed25519 key types against published vectors and against bad input. A known secret
 * must give the known public key and protobuf encoding. A signature must fail for any other
 * message, key, length or a single flipped bit. from_bytes and from_protobuf must refuse bad
 * points and bad encodings, with exact error texts for the protobuf cases. Every fallible call is
 * tested through ok() and error() on the value it returns.
 */
#include "p2p/crypto/keys.hpp"

#include <gtest/gtest.h>

#include "hex_helpers.hpp"

namespace {

using test_hex::from_hex;
using test_hex::to_hex;

// The Ed25519 vector of the libp2p peer-ids specification.
constexpr const char* spec_secret = "7e006e6c4b7f51137f3e2a4d2bc3dad8a63e18f6ce0f438d707df686cc98fc33";
constexpr const char* spec_public = "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";
// The hex of the protobuf form ends with the spec_public hex, so the encoding wraps the raw
// 32-byte key after a short prefix.
constexpr const char* spec_public_protobuf = "080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

TEST(Ed25519, SecretGivesThePublishedPublicKeyAndProtobuf) {
    auto pair = p2p::Ed25519Keypair::from_secret(from_hex(spec_secret));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(to_hex(pair->public_key().bytes()), spec_public);
    // secret() must give back the same 32 bytes that from_secret received.
    EXPECT_EQ(to_hex(pair->secret()), spec_secret);
    EXPECT_EQ(to_hex(pair->public_key().to_protobuf()), spec_public_protobuf);

    auto decoded = p2p::Ed25519PublicKey::from_protobuf(from_hex(spec_public_protobuf));
    ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
    // Decoding the published protobuf must give a key equal to the one derived from the secret, so
    // encoding and decoding agree.
    EXPECT_EQ(*decoded, pair->public_key());
}

TEST(Ed25519, SignaturesVerifyOnlyForTheirMessageAndKey) {
    const auto pair = p2p::Ed25519Keypair::generate();
    const auto other = p2p::Ed25519Keypair::generate();
    EXPECT_NE(pair.public_key(), other.public_key());

    const std::vector<std::uint8_t> message{'h', 'e', 'l', 'l', 'o'};
    auto sig = pair.sign(message);
    EXPECT_TRUE(pair.public_key().verify(message, sig));
    EXPECT_FALSE(other.public_key().verify(message, sig));
    EXPECT_FALSE(pair.public_key().verify(std::vector<std::uint8_t>{'h', 'e', 'l', 'l'}, sig));
    // 63 bytes is one short of a full Ed25519 signature, so a truncated signature must fail.
    EXPECT_FALSE(pair.public_key().verify(message, std::span(sig).first(63)));
    // Flipping one bit in byte 10 of an otherwise valid signature must break verification.
    sig[10] ^= 1;
    EXPECT_FALSE(pair.public_key().verify(message, sig));
}

TEST(Ed25519, RfcVectorSignatureMatches) {
    // RFC 8032 section 7.1, test 1 (empty message).
    auto pair = p2p::Ed25519Keypair::from_secret(from_hex("9d68b2611d09c6f951f6cec145ff2f35cd9047342d34e1508eb9f3485dc22c1f"));
    ASSERT_TRUE(pair.ok());
    EXPECT_EQ(to_hex(pair->public_key().bytes()), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    // Ed25519 signing is deterministic, so the empty message must give exactly this 64-byte
    // signature, compared as lowercase hex.
    EXPECT_EQ(to_hex(pair->sign({})),
              "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e06522490155"
              "5fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b");
}

TEST(Ed25519, FromBytesRefusesBadPoints) {
    const auto good = from_hex(spec_public);
    EXPECT_TRUE(p2p::Ed25519PublicKey::from_bytes(good).ok());
    // A key one byte short must be refused.
    EXPECT_FALSE(p2p::Ed25519PublicKey::from_bytes(std::span(good).first(31)).ok());
    const char* invalid[] = {
        // Identity point (small order).
        "0100000000000000000000000000000000000000000000000000000000000000",
        // y = p, a non-canonical encoding.
        "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
        // Not on the curve.
        "0200000000000000000000000000000000000000000000000000000000000000",
    };
    for (const char* hex : invalid) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(p2p::Ed25519PublicKey::from_bytes(from_hex(hex)).ok());
    }
    // A 2-byte secret must be refused; from_secret needs the full secret length.
    EXPECT_FALSE(p2p::Ed25519Keypair::from_secret(from_hex("0011")).ok());
}

// Each encoding is paired with the exact message expected. Other key types are named in the error,
// a 31-byte key reports its length, and a missing or unknown type, missing key data, and a cut-off
// message each have their own wording.
TEST(Ed25519, ProtobufDecodingRefusesOtherTypesAndBadData) {
    const struct {
        const char* hex;
        const char* message;
    } cases[] = {
        {"08001203010203", "unsupported key type RSA, only Ed25519 is accepted"},
        {"08021221037777e994e452c21604f91de093ce415f5432f701dd8cd1a7a6fea0e630bfca99",
         "unsupported key type Secp256k1, only Ed25519 is accepted"},
        {"0801121f1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce2", "ed25519 public key of 31 bytes, expected 32"},
        {"1220" "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", "public key message has no known key type"},
        {"0807" "1220" "1ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e", "public key message has no known key type"},
        {"0801", "public key message has no key data"},
        {"080112", "malformed public key message"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        auto r = p2p::Ed25519PublicKey::from_protobuf(from_hex(c.hex));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), c.message);
    }
    // A large RSA-sized message is refused by its size alone.
    std::vector<std::uint8_t> big = from_hex("0800128020");
    // Appends 4096 filler bytes after the five-byte prefix, far more than a 32-byte key needs.
    big.resize(big.size() + 4096, 0x30);
    EXPECT_FALSE(p2p::Ed25519PublicKey::from_protobuf(big).ok());
}

TEST(Sha256, MatchesKnownDigest) {
    // The digest of empty input is the well-known SHA-256 constant, which checks the empty-span
    // case.
    EXPECT_EQ(to_hex(p2p::sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
