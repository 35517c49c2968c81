// X25519 Diffie-Hellman (RFC 7748) on libsodium, as the Noise "25519" functions.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "p2p/base/result.hpp"

namespace p2p {

using X25519Key = std::array<std::uint8_t, 32>;

// A DH key pair. The secret is wiped when the value is destroyed.
class X25519Keypair {
public:
    static constexpr std::size_t size = 32;

    // A fresh key from the operating system's random source.
    static Result<X25519Keypair> generate();
    // A fixed secret (test vectors); the public key is derived from it.
    static Result<X25519Keypair> from_secret(std::span<const std::uint8_t> secret);

    X25519Keypair(const X25519Keypair&) = default;
    X25519Keypair& operator=(const X25519Keypair&) = default;
    ~X25519Keypair();

    const X25519Key& public_key() const noexcept { return public_; }
    const X25519Key& secret() const noexcept { return secret_; }

private:
    X25519Keypair() = default;
    X25519Key secret_{};
    X25519Key public_{};
};

// DH(our secret, their public). Fails when the result is all zeros (a
// low-order remote point), which would make the exchange contribute nothing.
Result<X25519Key> x25519(const X25519Keypair& ours, std::span<const std::uint8_t, 32> theirs);

}  // namespace p2p
