// Handshake payload codec (protobuf) and its signature rules.
#include "p2p/noise/payload.hpp"

#include "p2p/base/utf8.hpp"
#include "proto/noise.pb.h"

namespace p2p::noise {

namespace {

// The signed bytes are the text prefix followed by the key's raw bytes. Signing and verifying both
// build them here, so the two always agree.
std::vector<std::uint8_t> signed_message(const X25519Key& static_public) {
    std::vector<std::uint8_t> message(static_key_signature_prefix.begin(), static_key_signature_prefix.end());
    message.insert(message.end(), static_public.begin(), static_public.end());
    return message;
}

}  // namespace

// The extensions submessage is created only when extensions are present. A present but empty set
// still emits an empty extensions field, which decode_payload then reports as present.
std::vector<std::uint8_t> encode_payload(const HandshakePayload& payload) {
    pb::NoiseHandshakePayload message;
    message.set_identity_key(payload.identity_key.data(), payload.identity_key.size());
    message.set_identity_sig(payload.identity_sig.data(), payload.identity_sig.size());
    if (payload.extensions) {
        auto* ext = message.mutable_extensions();
        for (const auto& hash : payload.extensions->webtransport_certhashes)
            ext->add_webtransport_certhashes(hash.data(), hash.size());
        for (const auto& muxer : payload.extensions->stream_muxers) ext->add_stream_muxers(muxer);
    }
    // ByteSizeLong computes and caches the sizes that SerializeWithCachedSizesToArray relies on,
    // so it must run first. The vector is sized to match exactly.
    std::vector<std::uint8_t> out(message.ByteSizeLong());
    message.SerializeWithCachedSizesToArray(out.data());
    return out;
}

// Fields missing from the message decode as empty vectors. verify_payload rejects an empty
// identity key, while an empty signature simply fails verification.
Result<HandshakePayload> decode_payload(std::span<const std::uint8_t> bytes) {
    pb::NoiseHandshakePayload message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return fail("Noise handshake payload is not a valid protobuf");
    HandshakePayload out;
    out.identity_key.assign(message.identity_key().begin(), message.identity_key().end());
    out.identity_sig.assign(message.identity_sig().begin(), message.identity_sig().end());
    if (message.has_extensions()) {
        NoiseExtensions ext;
        for (const auto& hash : message.extensions().webtransport_certhashes())
            ext.webtransport_certhashes.emplace_back(hash.begin(), hash.end());
        // A name that is not text can name no muxer; it is left out.
        for (const auto& muxer : message.extensions().stream_muxers())
            if (is_valid_utf8(muxer)) ext.stream_muxers.push_back(muxer);
        out.extensions = std::move(ext);
    }
    return out;
}

// Our own payload carries no extensions. The signature covers the prefix and the static key only.
HandshakePayload make_signed_payload(const Ed25519Keypair& identity, const X25519Key& static_public) {
    auto signature = identity.sign(signed_message(static_public));
    return HandshakePayload{identity.public_key().to_protobuf(),
                            std::vector<std::uint8_t>(signature.begin(), signature.end()), std::nullopt};
}

// The signature is checked against the static key that the handshake itself delivered, not one
// named in the payload. A payload copied from another handshake, where a different static key was
// used, therefore fails. The peer id comes from the verified identity key.
Result<VerifiedPeer> verify_payload(std::span<const std::uint8_t> bytes, const X25519Key& remote_static) {
    auto payload = decode_payload(bytes);
    if (!payload) return payload.error();
    if (payload->identity_key.empty()) return fail("Noise handshake payload has no identity key");
    auto key = Ed25519PublicKey::from_protobuf(payload->identity_key);
    if (!key) return key.context("Noise handshake payload has an unusable identity key");
    if (!key->verify(signed_message(remote_static), payload->identity_sig))
        return fail("Noise handshake: the identity key's signature over the static key does not verify");
    return VerifiedPeer{PeerId::from_public_key(*key), *key, std::move(payload->extensions)};
}

}  // namespace p2p::noise
