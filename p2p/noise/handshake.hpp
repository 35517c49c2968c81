// The Noise_XX_25519_ChaChaPoly_SHA256 handshake as a pure state machine (no
// I/O): the caller moves the three messages and their payloads.
//
//   XX:  -> e
//        <- e, ee, s, es
//        -> s, se
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/x25519.hpp"
#include "p2p/noise/cipher_state.hpp"
#include "p2p/noise/frame_format.hpp"
#include "p2p/noise/symmetric_state.hpp"

namespace p2p::noise {

constexpr std::string_view protocol_name = "Noise_XX_25519_ChaChaPoly_SHA256";

enum class Role { initiator, responder };

// What a finished handshake leaves behind.
struct TransportKeys {
    CipherState send;
    CipherState receive;
    X25519Key remote_static;
    Sha256Digest handshake_hash;
};

class XxHandshake {
public:
    // `ephemeral` is for fixed test vectors; normally a fresh one is made when
    // the `e` token is written. libp2p uses an empty prologue.
    XxHandshake(Role role, X25519Keypair static_key, std::span<const std::uint8_t> prologue = {},
                std::optional<X25519Keypair> ephemeral = std::nullopt);

    Role role() const noexcept { return role_; }
    // True when it is our turn to write (and the handshake is not over).
    bool is_my_turn() const noexcept;
    bool is_finished() const noexcept { return step_ == 3; }

    // Writes the next message carrying `payload`. Any failure, here or in
    // read_message, ends the handshake: later calls fail too.
    Result<std::vector<std::uint8_t>> write_message(std::span<const std::uint8_t> payload);
    // Reads the peer's next message and returns its payload.
    Result<std::vector<std::uint8_t>> read_message(std::span<const std::uint8_t> message);

    // The remote static key, known after message 2 (initiator) or 3 (responder).
    const std::optional<X25519Key>& remote_static() const noexcept { return remote_static_; }

    // The transport keys; only once the handshake is finished.
    Result<TransportKeys> split() const;

private:
    Result<void> write_e(std::vector<std::uint8_t>& out);
    Result<void> mix_dh(const X25519Keypair& ours, const X25519Key& theirs);
    Result<std::vector<std::uint8_t>> write_step(std::span<const std::uint8_t> payload);
    Result<std::vector<std::uint8_t>> read_step(std::span<const std::uint8_t> message);

    Role role_;
    SymmetricState symmetric_;
    X25519Keypair static_;
    std::optional<X25519Keypair> ephemeral_;
    std::optional<X25519Key> remote_ephemeral_;
    std::optional<X25519Key> remote_static_;
    int step_ = 0;  // messages done so far, 0..3
    bool failed_ = false;
};

}  // namespace p2p::noise
