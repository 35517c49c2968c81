// Kademlia keys: the SHA-256 of a key's or peer id's bytes, the XOR distance
// between two of them, and the k-bucket a distance falls into.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>

#include "p2p/multiformats/peer_id.hpp"

namespace p2p::kad {

// Big-endian XOR of two hashes; compares as the 256-bit number it is.
struct Distance {
    std::array<std::uint8_t, 32> bytes{};
    auto operator<=>(const Distance&) const = default;
};

struct KeyHash {
    std::array<std::uint8_t, 32> bytes{};

    static KeyHash of(std::span<const std::uint8_t> preimage);
    static KeyHash of(const PeerId& peer) { return of(peer.to_bytes()); }

    Distance distance(const KeyHash& other) const;
    auto operator<=>(const KeyHash&) const = default;
};

// Index of the highest set bit of the distance (0 nearest, 255 farthest); none
// for distance zero, which only the key itself has.
std::optional<std::size_t> bucket_index(const Distance& d);

}  // namespace p2p::kad
