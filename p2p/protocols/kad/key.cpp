// Kademlia key hashing and XOR distance.
#include "p2p/protocols/kad/key.hpp"

#include <bit>

#include "p2p/crypto/keys.hpp"

namespace p2p::kad {

KeyHash KeyHash::of(std::span<const std::uint8_t> preimage) { return KeyHash{sha256(preimage)}; }

Distance KeyHash::distance(const KeyHash& other) const {
    Distance d;
    // Byte 0 is the most significant, which makes the defaulted comparison numeric.
    for (std::size_t i = 0; i < bytes.size(); ++i) d.bytes[i] = bytes[i] ^ other.bytes[i];
    return d;
}

std::optional<std::size_t> bucket_index(const Distance& d) {
    for (std::size_t i = 0; i < d.bytes.size(); ++i) {
        if (d.bytes[i] == 0) continue;
        // For example, a first nonzero byte 0x20 at index 1 has 2 leading zeros, so leading is 10
        // and the bucket is 245.
        std::size_t leading = i * 8 + static_cast<std::size_t>(std::countl_zero(d.bytes[i]));
        return 255 - leading;
    }
    return std::nullopt;
}

}  // namespace p2p::kad
