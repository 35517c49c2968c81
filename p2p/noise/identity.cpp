// NoiseIdentity: the static key and the signed payload, prepared once.
#include "p2p/noise/identity.hpp"

#include "p2p/noise/payload.hpp"

namespace p2p::noise {

// Fields are initialized in declaration order, so identity_ and static_ exist before payload_
// signs static_'s public key with them. Reordering the fields would break that. The payload is
// built and encoded once, so every handshake reuses the same bytes.
NoiseIdentity::NoiseIdentity(const Ed25519Keypair& identity, X25519Keypair static_key)
    : identity_(identity),
      static_(std::move(static_key)),
      local_peer_(PeerId::from_public_key(identity.public_key())),
      payload_(encode_payload(make_signed_payload(identity_, static_.public_key()))) {}

// Key generation is the only step that can fail. The error gets a context message and the identity
// is not built.
Result<NoiseIdentity> NoiseIdentity::generate(const Ed25519Keypair& identity) {
    auto static_key = X25519Keypair::generate();
    if (!static_key) return static_key.context("Failed to generate the Noise static key");
    return NoiseIdentity(identity, std::move(*static_key));
}

NoiseIdentity NoiseIdentity::from_keys(const Ed25519Keypair& identity, X25519Keypair static_key) {
    return NoiseIdentity(identity, std::move(static_key));
}

}  // namespace p2p::noise
