// ChaChaPoly as Noise uses it: ChaCha20-Poly1305 (IETF, RFC 8439) with a 96-bit
// nonce of 4 zero bytes then the 64-bit counter in little-endian order.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace p2p {

using ChaChaPolyKey = std::array<std::uint8_t, 32>;
constexpr std::size_t chachapoly_tag_size = 16;

// Encrypts `data` in place and writes the 16-byte tag to `tag`.
void chachapoly_encrypt_in_place(const ChaChaPolyKey& key, std::uint64_t nonce,
                                 std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                 std::span<std::uint8_t, chachapoly_tag_size> tag);

// Encrypts `plaintext` into `out` (same size, not overlapping it) and writes the tag:
// the copy into a frame and its encryption in one pass.
void chachapoly_encrypt_to(const ChaChaPolyKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                           std::span<std::uint8_t, chachapoly_tag_size> tag);

// Checks `tag` and decrypts `data` in place; false (data untouched) when the
// tag does not match.
[[nodiscard]] bool chachapoly_decrypt_in_place(const ChaChaPolyKey& key, std::uint64_t nonce,
                                               std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                               std::span<const std::uint8_t, chachapoly_tag_size> tag);

// plaintext -> ciphertext || tag.
std::vector<std::uint8_t> chachapoly_encrypt(const ChaChaPolyKey& key, std::uint64_t nonce,
                                             std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> plaintext);

}  // namespace p2p
