// Peer id derivation, validation and text forms.
#include "p2p/multiformats/peer_id.hpp"

#include "p2p/multiformats/base58.hpp"
#include "p2p/multiformats/multihash.hpp"

namespace p2p {
namespace {

// Keys whose protobuf form is longer are hashed instead of inlined.
constexpr std::size_t max_inline_key_length = 42;
// The longest valid id (identity, 42-byte digest: 44 bytes) is 61 base58
// characters; refusing longer text early keeps the quadratic decoder cheap.
constexpr std::size_t max_base58_length = 64;

}  // namespace

PeerId PeerId::from_public_key(const Ed25519PublicKey& key) {
    return PeerId(Multihash::identity(key.to_protobuf()).encode());
}

Result<PeerId> PeerId::from_bytes(std::span<const std::uint8_t> bytes) {
    auto mh = Multihash::decode(bytes);
    if (!mh) return mh.context("invalid peer id");
    if (mh->code == MultihashCode::identity && mh->digest.size() > max_inline_key_length) {
        return fail("invalid peer id: identity digest longer than 42 bytes");
    }
    return PeerId(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
}

Result<PeerId> PeerId::from_base58(std::string_view text) {
    if (text.empty()) return fail("invalid peer id: empty text");
    if (text.size() > max_base58_length) return fail("invalid peer id: text too long");
    auto bytes = base58_decode(text);
    if (!bytes) return bytes.context("invalid peer id");
    return from_bytes(*bytes);
}

PeerId PeerId::random() { return from_public_key(Ed25519Keypair::generate().public_key()); }

std::string PeerId::to_base58() const { return base58_encode(bytes_); }

std::string PeerId::to_debug_string() const { return "PeerId(\"" + to_base58() + "\")"; }

std::optional<Ed25519PublicKey> PeerId::extract_public_key() const {
    auto mh = Multihash::decode(bytes_);
    if (!mh || mh->code != MultihashCode::identity) return std::nullopt;
    auto key = Ed25519PublicKey::from_protobuf(mh->digest);
    if (!key) return std::nullopt;
    return *key;
}

}  // namespace p2p

std::size_t std::hash<p2p::PeerId>::operator()(const p2p::PeerId& id) const noexcept {
    const auto& b = id.to_bytes();
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
}
