// The Noise SymmetricState: chaining key, handshake hash and the handshake's
// CipherState (Noise Protocol Framework rev 34, section 5.2), with SHA-256.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/hkdf.hpp"
#include "p2p/noise/cipher_state.hpp"

namespace p2p::noise {

class SymmetricState {
public:
    explicit SymmetricState(std::string_view protocol_name);
    ~SymmetricState();

    void mix_key(std::span<const std::uint8_t> input_key_material);
    void mix_hash(std::span<const std::uint8_t> data);

    // Appends the (encrypted once a key exists) plaintext to `out`.
    Result<void> encrypt_and_hash(std::span<const std::uint8_t> plaintext, std::vector<std::uint8_t>& out);
    Result<std::vector<std::uint8_t>> decrypt_and_hash(std::span<const std::uint8_t> ciphertext);

    // Bytes that `encrypt_and_hash` adds around a plaintext right now.
    std::size_t overhead() const noexcept { return cipher_.has_key() ? chachapoly_tag_size : 0; }

    // The two transport states: first for initiator-to-responder traffic.
    std::pair<CipherState, CipherState> split() const;

    const Sha256Digest& handshake_hash() const noexcept { return h_; }

private:
    Sha256Digest ck_{};
    Sha256Digest h_{};
    CipherState cipher_;
};

}  // namespace p2p::noise
