// Peer ids: the multihash of a node's protobuf-encoded public key (libp2p
// peer-ids specification), shown as base58btc text.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"

namespace p2p {

class PeerId {
public:
    // Identity multihash of the key's protobuf form (36 bytes, below the
    // 42-byte limit for inlining), so the text starts with "12D3KooW".
    static PeerId from_public_key(const Ed25519PublicKey& key);
    // Multihash bytes: identity (at most 42 bytes of digest) or sha2-256.
    static Result<PeerId> from_bytes(std::span<const std::uint8_t> bytes);
    static Result<PeerId> from_base58(std::string_view text);
    // The id of a freshly generated key, for tests.
    static PeerId random();

    const std::vector<std::uint8_t>& to_bytes() const noexcept { return bytes_; }
    std::string to_base58() const;
    std::string to_string() const { return to_base58(); }
    // PeerId("12D3KooW...")
    std::string to_debug_string() const;

    // The key inlined in an identity-multihash id; none for hashed ids.
    std::optional<Ed25519PublicKey> extract_public_key() const;

    bool operator==(const PeerId&) const = default;
    std::strong_ordering operator<=>(const PeerId&) const = default;

private:
    explicit PeerId(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
    std::vector<std::uint8_t> bytes_;
};

}  // namespace p2p

template <>
struct std::hash<p2p::PeerId> {
    std::size_t operator()(const p2p::PeerId& id) const noexcept;
};

template <>
struct fmt::formatter<p2p::PeerId> : fmt::formatter<std::string_view> {
    auto format(const p2p::PeerId& id, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(id.to_base58(), ctx);
    }
};
