// HKDF over libsodium's HMAC-SHA256 (which takes keys of any length).
#include "p2p/crypto/hkdf.hpp"

#include <sodium.h>

namespace p2p {

namespace {

Sha256Digest hmac_two(std::span<const std::uint8_t> key, std::span<const std::uint8_t> a,
                      std::span<const std::uint8_t> b) {
    crypto_auth_hmacsha256_state state;
    static const std::uint8_t empty = 0;  // libsodium wants a key pointer even for an empty key
    crypto_auth_hmacsha256_init(&state, key.empty() ? &empty : key.data(), key.size());
    // Feeding a and b as two updates gives the HMAC of their concatenation without building it.
    crypto_auth_hmacsha256_update(&state, a.data(), a.size());
    crypto_auth_hmacsha256_update(&state, b.data(), b.size());
    Sha256Digest out{};
    crypto_auth_hmacsha256_final(&state, out.data());
    // Clears the HMAC state, which holds key-derived data, before returning.
    sodium_memzero(&state, sizeof state);
    return out;
}

}  // namespace

Sha256Digest hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    return hmac_two(key, data, {});
}

std::pair<Sha256Digest, Sha256Digest> noise_hkdf2(std::span<const std::uint8_t> chaining_key,
                                                  std::span<const std::uint8_t> input_key_material) {
    // Noise's two-output HKDF: temp_key = HMAC(ck, ikm), then out1 = HMAC(temp_key, 0x01) and out2
    // = HMAC(temp_key, out1 || 0x02).
    Sha256Digest temp_key = hmac_sha256(chaining_key, input_key_material);
    const std::uint8_t one = 0x01, two = 0x02;
    std::pair<Sha256Digest, Sha256Digest> out;
    out.first = hmac_sha256(temp_key, std::span(&one, 1));
    out.second = hmac_two(temp_key, out.first, std::span(&two, 1));
    // temp_key is wiped after use; only the two outputs leave the function.
    sodium_memzero(temp_key.data(), temp_key.size());
    return out;
}

}  // namespace p2p
