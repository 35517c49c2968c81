// The Noise CipherState: a ChaChaPoly key and its 64-bit nonce counter. Used
// during the handshake and, after split(), once per direction of the channel.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <span>

#include "p2p/base/result.hpp"
#include "p2p/crypto/chachapoly.hpp"

namespace p2p::noise {

class CipherState {
public:
    // Nonce 2^64-1 is reserved by Noise; a state that reaches it stops.
    static constexpr std::uint64_t max_nonce = std::numeric_limits<std::uint64_t>::max();

    CipherState() = default;
    explicit CipherState(const ChaChaPolyKey& key) : key_(key) {}
    CipherState(const CipherState&) = default;
    CipherState& operator=(const CipherState&) = default;
    ~CipherState();

    bool has_key() const noexcept { return key_.has_value(); }
    std::uint64_t nonce() const noexcept { return nonce_; }
    // Noise's SetNonce; lets tests reach the end of the nonce space.
    void set_nonce(std::uint64_t nonce) noexcept { nonce_ = nonce; }

    // The key, for sealing or opening frames away from this state; null without one.
    const ChaChaPolyKey* key() const noexcept { return key_ ? &*key_ : nullptr; }
    // Nonces that may still be used: none is ever used up without a key.
    std::uint64_t nonces_left() const noexcept { return key_ ? max_nonce - nonce_ : max_nonce; }
    // Claims `count` (at most nonces_left()) consecutive nonces for frames
    // sealed or opened elsewhere, in order; returns the first of them.
    std::uint64_t take_nonces(std::uint64_t count) noexcept {
        const std::uint64_t first = nonce_;
        if (key_) nonce_ += count;
        return first;
    }

    // With a key: encrypts `data` in place and fills `tag`; without one the
    // data stays plaintext and `tag` is unused. Fails when nonces ran out.
    Result<void> encrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                  std::span<std::uint8_t, chachapoly_tag_size> tag);
    // The same, reading the plaintext from `plaintext` and writing into `out`.
    Result<void> encrypt_to(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                            std::span<std::uint8_t> out, std::span<std::uint8_t, chachapoly_tag_size> tag);
    // The inverse; a wrong tag fails and leaves the nonce where it was.
    Result<void> decrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                  std::span<const std::uint8_t, chachapoly_tag_size> tag);

private:
    std::optional<ChaChaPolyKey> key_;
    std::uint64_t nonce_ = 0;
};

}  // namespace p2p::noise
