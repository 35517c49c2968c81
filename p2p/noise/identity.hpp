// What a node brings to every Noise handshake: its identity key pair, one
// X25519 static key made for this run, and the payload that binds the two.
#pragma once

#include <cstdint>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/x25519.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::noise {

class NoiseIdentity {
public:
    // Makes a fresh static key and signs it; done once per node, and its
    // failure is the node's "cannot configure the transport" error.
    static Result<NoiseIdentity> generate(const Ed25519Keypair& identity);
    // With a given static key (tests).
    static NoiseIdentity from_keys(const Ed25519Keypair& identity, X25519Keypair static_key);

    const Ed25519Keypair& identity_keypair() const noexcept { return identity_; }
    const X25519Keypair& static_keypair() const noexcept { return static_; }
    const PeerId& local_peer() const noexcept { return local_peer_; }
    // The encoded payload, the same for every handshake.
    const std::vector<std::uint8_t>& signed_payload() const noexcept { return payload_; }

private:
    NoiseIdentity(const Ed25519Keypair& identity, X25519Keypair static_key);

    Ed25519Keypair identity_;
    X25519Keypair static_;
    PeerId local_peer_;
    std::vector<std::uint8_t> payload_;
};

}  // namespace p2p::noise
