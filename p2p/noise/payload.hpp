// The libp2p handshake payload carried in Noise messages 2 and 3: the sender's
// identity key and its signature over the sender's Noise static key.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/crypto/x25519.hpp"
#include "p2p/multiformats/peer_id.hpp"

namespace p2p::noise {

// Signed together with the static key, so the signature means nothing elsewhere.
constexpr std::string_view static_key_signature_prefix = "noise-libp2p-static-key:";

struct NoiseExtensions {
    std::vector<std::vector<std::uint8_t>> webtransport_certhashes;
    std::vector<std::string> stream_muxers;  // decoding keeps only the UTF-8 ones
};

struct HandshakePayload {
    std::vector<std::uint8_t> identity_key;  // a protobuf PublicKey
    std::vector<std::uint8_t> identity_sig;
    std::optional<NoiseExtensions> extensions;
};

std::vector<std::uint8_t> encode_payload(const HandshakePayload& payload);
Result<HandshakePayload> decode_payload(std::span<const std::uint8_t> bytes);

// Our payload: identity key and its signature over `static_public`.
HandshakePayload make_signed_payload(const Ed25519Keypair& identity, const X25519Key& static_public);

// A remote peer whose payload checked out.
struct VerifiedPeer {
    PeerId peer;
    Ed25519PublicKey identity_key;
    std::optional<NoiseExtensions> extensions;
};

// Decodes the remote payload, refuses key types other than Ed25519 before any
// signature work, and checks the signature over the remote static key.
Result<VerifiedPeer> verify_payload(std::span<const std::uint8_t> bytes, const X25519Key& remote_static);

}  // namespace p2p::noise
