// Multihash: <varint code><varint digest length><digest>. Only the two codes that
// peer ids use are understood: identity (the digest is the data itself) and sha2-256.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

enum class MultihashCode : std::uint64_t {
    identity = 0x00,
    sha2_256 = 0x12,
};

struct Multihash {
    MultihashCode code = MultihashCode::identity;
    std::vector<std::uint8_t> digest;

    static Multihash identity(std::span<const std::uint8_t> data);
    static Multihash sha2_256(std::span<const std::uint8_t> data);

    std::vector<std::uint8_t> encode() const;
    // The whole of `bytes` must be one multihash; sha2-256 digests must be 32 bytes.
    static Result<Multihash> decode(std::span<const std::uint8_t> bytes);

    bool operator==(const Multihash&) const = default;
};

}  // namespace p2p
