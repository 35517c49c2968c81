// X25519, HKDF and ChaChaPoly against published vectors and tampering.
#include <gtest/gtest.h>

#include <array>

#include "hex_helpers.hpp"
#include "p2p/crypto/chachapoly.hpp"
#include "p2p/crypto/hkdf.hpp"
#include "p2p/crypto/x25519.hpp"

namespace p2p {
namespace {

using test_hex::from_hex;

// Copies a fixed-size array into a vector so it compares directly with from_hex output.
template <std::size_t N>
std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

TEST(NoiseCrypto, X25519MatchesRfc7748) {
    auto alice = X25519Keypair::from_secret(from_hex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb"));
    auto bob = X25519Keypair::from_secret(from_hex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6"));
    ASSERT_TRUE(alice && bob);
    // The public keys follow from the secrets alone. The shared secret must match the published
    // value and be the same whichever side computes it.
    EXPECT_EQ(vec(alice->public_key()), from_hex("8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"));
    EXPECT_EQ(vec(bob->public_key()), from_hex("de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"));
    auto shared_a = x25519(*alice, bob->public_key());
    auto shared_b = x25519(*bob, alice->public_key());
    ASSERT_TRUE(shared_a && shared_b);
    EXPECT_EQ(vec(*shared_a), from_hex("4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"));
    EXPECT_EQ(*shared_a, *shared_b);
}

TEST(NoiseCrypto, X25519RefusesLowOrderPointsAndBadSecrets) {
    auto ours = X25519Keypair::generate();
    ASSERT_TRUE(ours);
    const std::array<std::uint8_t, 32> zero{};
    std::array<std::uint8_t, 32> one{};
    one[0] = 1;
    // The all-zero point and u = 1 are low-order points, for which the exchange is refused instead
    // of giving a predictable secret.
    EXPECT_FALSE(x25519(*ours, zero));
    EXPECT_FALSE(x25519(*ours, one));
    // A secret must be 32 bytes, so 31 is refused.
    EXPECT_FALSE(X25519Keypair::from_secret(std::vector<std::uint8_t>(31)));
    auto other = X25519Keypair::generate();
    ASSERT_TRUE(other);
    // Two generated keypairs must differ.
    EXPECT_NE(ours->public_key(), other->public_key());
}

TEST(NoiseCrypto, HkdfMatchesRfc5869WithEmptySalt) {
    // RFC 5869 A.3: empty salt means an all-zero HMAC key, as an empty chaining key here.
    auto [first, second] = noise_hkdf2({}, from_hex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"));
    std::vector<std::uint8_t> okm = vec(first);
    okm.insert(okm.end(), second.begin(), second.end());
    // The two 32-byte outputs give 64 bytes, cut to the vector's 42-byte output length.
    okm.resize(42);
    EXPECT_EQ(okm, from_hex("8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"));
}

TEST(NoiseCrypto, ChaChaPolyRoundTripAndTampering) {
    ChaChaPolyKey key{};
    key[0] = 7;
    const std::vector<std::uint8_t> ad = {1, 2, 3};
    const std::vector<std::uint8_t> plain = {'h', 'e', 'l', 'l', 'o'};
    auto sealed = chachapoly_encrypt(key, 5, ad, plain);
    // The output is ciphertext of the plaintext's length followed by the tag.
    ASSERT_EQ(sealed.size(), plain.size() + chachapoly_tag_size);

    // Splits off the trailing tag and decrypts the rest in place. Returns the plaintext, or
    // nullopt when authentication fails.
    auto open = [&](std::vector<std::uint8_t> box, std::uint64_t nonce, std::vector<std::uint8_t> with_ad) {
        auto body = std::span(box).first(box.size() - chachapoly_tag_size);
        std::array<std::uint8_t, chachapoly_tag_size> tag{};
        std::copy(box.end() - chachapoly_tag_size, box.end(), tag.begin());
        bool ok = chachapoly_decrypt_in_place(key, nonce, with_ad, body, tag);
        box.resize(body.size());
        return ok ? std::optional(box) : std::nullopt;
    };
    EXPECT_EQ(open(sealed, 5, ad), plain);
    EXPECT_EQ(open(sealed, 6, ad), std::nullopt);  // another nonce
    EXPECT_EQ(open(sealed, 5, {}), std::nullopt);  // another associated data
    // Flipping one bit anywhere, in ciphertext or tag, must make authentication fail.
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        auto flipped = sealed;
        flipped[i] ^= 0x01;
        EXPECT_EQ(open(flipped, 5, ad), std::nullopt) << "byte " << i;
    }
}

}  // namespace
}  // namespace p2p
