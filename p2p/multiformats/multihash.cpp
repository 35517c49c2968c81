// Multihash codec for the identity and sha2-256 codes.
#include "p2p/multiformats/multihash.hpp"

#include <fmt/format.h>

#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/varint.hpp"

namespace p2p {

// The data is copied unhashed as the digest, so the encoded form carries it whole after the two
// varint headers.
Multihash Multihash::identity(std::span<const std::uint8_t> data) {
    return Multihash{MultihashCode::identity, {data.begin(), data.end()}};
}

Multihash Multihash::sha2_256(std::span<const std::uint8_t> data) {
    const auto d = sha256(data);
    return Multihash{MultihashCode::sha2_256, {d.begin(), d.end()}};
}

// The reserve bounds both headers at their nine-byte maximum; a 32-byte sha2-256 digest encodes as
// 0x12, 0x20, then the digest, 34 bytes in all.
std::vector<std::uint8_t> Multihash::encode() const {
    std::vector<std::uint8_t> out;
    out.reserve(2 * max_varint_bytes + digest.size());
    append_varint(out, static_cast<std::uint64_t>(code));
    append_varint(out, digest.size());
    out.insert(out.end(), digest.begin(), digest.end());
    return out;
}

Result<Multihash> Multihash::decode(std::span<const std::uint8_t> bytes) {
    // read_varint advances `bytes` past each header, so after both reads only the digest remains
    // and its size can be checked against the declared length.
    auto code = read_varint(bytes);
    if (!code) return code.context("invalid multihash code");
    auto length = read_varint(bytes);
    if (!length) return length.context("invalid multihash length");
    // Compare before allocating: the length comes from the sender.
    if (*length != bytes.size()) {
        return fail(fmt::format("multihash digest length {} does not match the {} bytes present", *length, bytes.size()));
    }
    // The code is checked only after the length, so an unknown code fails even when its length is
    // consistent.
    switch (static_cast<MultihashCode>(*code)) {
        case MultihashCode::identity:
            break;
        case MultihashCode::sha2_256:
            if (bytes.size() != 32) return fail(fmt::format("sha2-256 digest of {} bytes, expected 32", bytes.size()));
            break;
        default:
            return fail(fmt::format("unsupported multihash code 0x{:x}", *code));
    }
    return Multihash{static_cast<MultihashCode>(*code), {bytes.begin(), bytes.end()}};
}

}  // namespace p2p
