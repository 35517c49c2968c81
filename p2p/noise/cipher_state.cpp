// CipherState: nonce bookkeeping around ChaChaPoly.
#include "p2p/noise/cipher_state.hpp"

#include <sodium.h>

#include <algorithm>

#include "p2p/stream/stream_errors.hpp"

namespace p2p::noise {

// Each copy of a CipherState holds its own key and wipes it when destroyed.
CipherState::~CipherState() {
    if (key_) sodium_memzero(key_->data(), key_->size());
}

Result<void> CipherState::encrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                           std::span<std::uint8_t, chachapoly_tag_size> tag) {
    // Without a key the data stays plaintext, the call succeeds and the nonce does not move.
    if (!key_) return {};
    // The reserved nonce is never used: a state at 2^64-2 encrypts once more, then every call
    // fails with a closed-stream error.
    if (nonce_ == max_nonce) return fail(stream_error(StreamError::closed, "Noise nonces exhausted"));
    chachapoly_encrypt_in_place(*key_, nonce_, ad, data, tag);
    ++nonce_;
    return {};
}

Result<void> CipherState::encrypt_to(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext,
                                     std::span<std::uint8_t> out, std::span<std::uint8_t, chachapoly_tag_size> tag) {
    if (!key_) {
        // `out` must hold at least plaintext.size() bytes; `tag` is left untouched.
        std::copy(plaintext.begin(), plaintext.end(), out.begin());
        return {};
    }
    if (nonce_ == max_nonce) return fail(stream_error(StreamError::closed, "Noise nonces exhausted"));
    chachapoly_encrypt_to(*key_, nonce_, ad, plaintext, out, tag);
    ++nonce_;
    return {};
}

Result<void> CipherState::decrypt_in_place(std::span<const std::uint8_t> ad, std::span<std::uint8_t> data,
                                           std::span<const std::uint8_t, chachapoly_tag_size> tag) {
    if (!key_) return {};
    if (nonce_ == max_nonce) return fail(stream_error(StreamError::closed, "Noise nonces exhausted"));
    if (!chachapoly_decrypt_in_place(*key_, nonce_, ad, data, tag))
        return fail(stream_error(StreamError::protocol, "Noise message failed to decrypt"));
    // The nonce advances only after authentication succeeds, so a rejected frame does not shift
    // the sequence.
    ++nonce_;
    return {};
}

}  // namespace p2p::noise
