// ChaCha20-Poly1305 on libsodium's detached IETF functions, so callers can
// encrypt a frame where it lies.
#include "p2p/crypto/chachapoly.hpp"

#include <sodium.h>

#include <cassert>

namespace p2p {

namespace {

std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> noise_nonce(std::uint64_t counter) {
    std::array<std::uint8_t, crypto_aead_chacha20poly1305_IETF_NPUBBYTES> nonce{};
    // Bytes 0..3 stay zero and bytes 4..11 hold the counter, least significant byte first, so
    // counter 1 sets only byte 4, to 0x01.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

// libsodium declares its buffers non-null even when empty (an empty frame).
std::uint8_t* nonnull(std::span<std::uint8_t> s) {
    // A static byte gives an empty span a valid address; with length 0 libsodium touches none of
    // it.
    static std::uint8_t empty = 0;
    return s.empty() ? &empty : s.data();
}

}  // namespace

void chachapoly_encrypt_in_place(const ChaChaPolyKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                 std::span<std::uint8_t> data, std::span<std::uint8_t, chachapoly_tag_size> tag) {
    auto n = noise_nonce(nonce);
    unsigned long long tag_len = 0;
    std::uint8_t* buffer = nonnull(data);
    // Input and output are the same buffer, so the ciphertext overwrites the plaintext.
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(buffer, tag.data(), &tag_len, buffer, data.size(),
                                                       ad.data(), ad.size(), nullptr, n.data(), key.data());
    // The tag span already fixes the size at 16; the assert checks the reported length only in
    // debug builds.
    assert(tag_len == chachapoly_tag_size);
}

void chachapoly_encrypt_to(const ChaChaPolyKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                           std::span<const std::uint8_t> plaintext, std::span<std::uint8_t> out,
                           std::span<std::uint8_t, chachapoly_tag_size> tag) {
    assert(out.size() == plaintext.size());
    // An empty plaintext goes through the in-place path so that nonnull supplies a pointer for the
    // empty output.
    if (plaintext.empty()) {
        chachapoly_encrypt_in_place(key, nonce, ad, out, tag);
        return;
    }
    auto n = noise_nonce(nonce);
    unsigned long long tag_len = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(out.data(), tag.data(), &tag_len, plaintext.data(),
                                                       plaintext.size(), ad.data(), ad.size(), nullptr, n.data(),
                                                       key.data());
    assert(tag_len == chachapoly_tag_size);
}

bool chachapoly_decrypt_in_place(const ChaChaPolyKey& key, std::uint64_t nonce, std::span<const std::uint8_t> ad,
                                 std::span<std::uint8_t> data, std::span<const std::uint8_t, chachapoly_tag_size> tag) {
    auto n = noise_nonce(nonce);
    std::uint8_t* buffer = nonnull(data);
    // libsodium returns 0 only when the tag verifies; any other result becomes false.
    return crypto_aead_chacha20poly1305_ietf_decrypt_detached(buffer, nullptr, buffer, data.size(),
                                                              tag.data(), ad.data(), ad.size(), n.data(),
                                                              key.data()) == 0;
}

std::vector<std::uint8_t> chachapoly_encrypt(const ChaChaPolyKey& key, std::uint64_t nonce,
                                             std::span<const std::uint8_t> ad,
                                             std::span<const std::uint8_t> plaintext) {
    // Copies the plaintext to the front of a buffer one tag longer, encrypts it there, and writes
    // the tag into the last 16 bytes.
    std::vector<std::uint8_t> out(plaintext.size() + chachapoly_tag_size);
    std::copy(plaintext.begin(), plaintext.end(), out.begin());
    auto body = std::span(out).first(plaintext.size());
    chachapoly_encrypt_in_place(key, nonce, ad, body,
                                std::span(out).subspan(plaintext.size()).first<chachapoly_tag_size>());
    return out;
}

}  // namespace p2p
