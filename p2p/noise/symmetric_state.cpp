// SymmetricState operations, written after the framework's pseudo-code.
#include "p2p/noise/symmetric_state.hpp"

#include <sodium.h>

#include <algorithm>

namespace p2p::noise {

// A name that fits is copied into the zero-initialised h_, so its trailing bytes stay zero: a
// 30-byte name leaves two zero bytes at the end, while a 40-byte name is replaced by its SHA-256
// digest.
SymmetricState::SymmetricState(std::string_view protocol_name) {
    // Names of at most HASHLEN bytes are zero-padded, longer ones hashed.
    if (protocol_name.size() <= h_.size()) {
        std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
    } else {
        crypto_hash_sha256(h_.data(), reinterpret_cast<const unsigned char*>(protocol_name.data()),
                           protocol_name.size());
    }
    ck_ = h_;
}

// Wipes the chaining key so that secret does not linger in freed memory.
SymmetricState::~SymmetricState() { sodium_memzero(ck_.data(), ck_.size()); }

void SymmetricState::mix_key(std::span<const std::uint8_t> input_key_material) {
    // The first HKDF output becomes the new chaining key and the second keys a fresh handshake
    // CipherState that replaces any earlier one; the local key copy is wiped once the CipherState
    // holds it.
    auto [ck, temp_k] = noise_hkdf2(ck_, input_key_material);
    ck_ = ck;
    cipher_ = CipherState(temp_k);
    sodium_memzero(temp_k.data(), temp_k.size());
}

// Sets h_ to SHA-256 of the old h_ followed by data, hashed in one streaming pass.
void SymmetricState::mix_hash(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, h_.data(), h_.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, h_.data());
}

Result<void> SymmetricState::encrypt_and_hash(std::span<const std::uint8_t> plaintext,
                                              std::vector<std::uint8_t>& out) {
    // Appends the plaintext, adds room for the tag only when a key exists, and encrypts the
    // appended bytes in place with the current h_ as associated data. On failure out is cut back
    // to its old size, leaving the caller's buffer as it was.
    const std::size_t start = out.size();
    const bool keyed = cipher_.has_key();
    out.insert(out.end(), plaintext.begin(), plaintext.end());
    if (keyed) out.resize(out.size() + chachapoly_tag_size);
    auto body = std::span(out).subspan(start, plaintext.size());
    std::array<std::uint8_t, chachapoly_tag_size> tag{};
    if (auto r = cipher_.encrypt_in_place(h_, body, tag); !r) {
        out.resize(start);
        return r;
    }
    if (keyed) std::copy(tag.begin(), tag.end(), out.begin() + static_cast<std::ptrdiff_t>(start + plaintext.size()));
    // The hash is mixed only after encryption and covers the whole appended part: ciphertext plus
    // tag once keyed, the raw plaintext before.
    mix_hash(std::span(out).subspan(start));
    return {};
}

Result<std::vector<std::uint8_t>> SymmetricState::decrypt_and_hash(std::span<const std::uint8_t> ciphertext) {
    // Before any mix_key the bytes are clear text: they are hashed and returned unchanged.
    if (!cipher_.has_key()) {
        mix_hash(ciphertext);
        return std::vector<std::uint8_t>(ciphertext.begin(), ciphertext.end());
    }
    // A keyed message must hold at least the 16-byte tag, so a 10-byte input fails here.
    if (ciphertext.size() < chachapoly_tag_size) return fail("Noise ciphertext shorter than its tag");
    const std::size_t body_size = ciphertext.size() - chachapoly_tag_size;
    std::vector<std::uint8_t> plain(ciphertext.begin(), ciphertext.begin() + static_cast<std::ptrdiff_t>(body_size));
    auto tag = ciphertext.subspan(body_size).first<chachapoly_tag_size>();
    // The tag is checked against the current h_, and the hash is mixed only after it checks out,
    // so a forged message leaves h_ untouched.
    if (auto r = cipher_.decrypt_in_place(h_, plain, tag); !r) return r.error();
    mix_hash(ciphertext);
    return plain;
}

std::pair<CipherState, CipherState> SymmetricState::split() const {
    // Both transport keys come from the chaining key with empty input key material; the local
    // copies are wiped once the two CipherStates hold them.
    auto [k1, k2] = noise_hkdf2(ck_, {});
    std::pair<CipherState, CipherState> out{CipherState(k1), CipherState(k2)};
    sodium_memzero(k1.data(), k1.size());
    sodium_memzero(k2.data(), k2.size());
    return out;
}

}  // namespace p2p::noise
