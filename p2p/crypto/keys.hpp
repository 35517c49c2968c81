// Ed25519 keys (libsodium), their libp2p protobuf form, and SHA-256.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

using Ed25519Signature = std::array<std::uint8_t, 64>;

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);

class Ed25519PublicKey {
public:
    static constexpr std::size_t size = 32;

    // Accepts only canonical encodings of points in the prime-order subgroup.
    static Result<Ed25519PublicKey> from_bytes(std::span<const std::uint8_t> bytes);

    // The libp2p PublicKey protobuf: Type = Ed25519, Data = the 32 bytes.
    std::vector<std::uint8_t> to_protobuf() const;
    // Refuses other key types before looking at the key itself.
    static Result<Ed25519PublicKey> from_protobuf(std::span<const std::uint8_t> bytes);

    bool verify(std::span<const std::uint8_t> message, std::span<const std::uint8_t> signature) const;

    const std::array<std::uint8_t, size>& bytes() const noexcept { return bytes_; }

    bool operator==(const Ed25519PublicKey&) const = default;

private:
    friend class Ed25519Keypair;
    Ed25519PublicKey() = default;
    std::array<std::uint8_t, size> bytes_{};
};

// A signing key pair. The secret is wiped when the value is destroyed; copies
// wipe their own storage.
class Ed25519Keypair {
public:
    static constexpr std::size_t secret_size = 32;

    // 32 bytes from the operating system's random source as the seed.
    static Ed25519Keypair generate();
    static Result<Ed25519Keypair> from_secret(std::span<const std::uint8_t> seed);

    Ed25519Keypair(const Ed25519Keypair&) = default;
    Ed25519Keypair& operator=(const Ed25519Keypair&) = default;
    ~Ed25519Keypair();

    Ed25519Signature sign(std::span<const std::uint8_t> message) const;

    const Ed25519PublicKey& public_key() const noexcept { return public_; }
    // The 32-byte seed.
    std::span<const std::uint8_t, secret_size> secret() const noexcept {
        return std::span<const std::uint8_t, secret_size>(expanded_.data(), secret_size);
    }

private:
    Ed25519Keypair() = default;
    // libsodium's secret key layout: seed followed by the public key.
    std::array<std::uint8_t, 64> expanded_{};
    Ed25519PublicKey public_;
};

}  // namespace p2p
