// The 12-byte Yamux frame header (hashicorp/yamux spec.md, libp2p "/yamux/1.0.0"):
// version, type, flags, stream id, length, all big-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "p2p/base/result.hpp"

namespace p2p::yamux {

inline constexpr std::size_t kHeaderSize = 12;
// The only version defined so far; any other is a protocol error.
inline constexpr std::uint8_t kProtocolVersion = 0;
// Every stream starts with this receive window on both sides (spec.md "Flow Control").
inline constexpr std::uint32_t kDefaultWindow = 256 * 1024;

enum class FrameType : std::uint8_t {
    data = 0,           // length = payload bytes following the header
    window_update = 1,  // length = credit added to the receiver's send window
    ping = 2,           // length = opaque value echoed back
    go_away = 3,        // length = GoAwayCode
};

// Flag bits; unknown bits are ignored on receipt.
namespace flag {
inline constexpr std::uint16_t kSyn = 0x1;
inline constexpr std::uint16_t kAck = 0x2;
inline constexpr std::uint16_t kFin = 0x4;
inline constexpr std::uint16_t kRst = 0x8;
}  // namespace flag

enum class GoAwayCode : std::uint32_t {
    normal = 0,
    protocol_error = 1,
    internal_error = 2,
};

struct FrameHeader {
    FrameType type = FrameType::data;
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;

    bool has(std::uint16_t f) const { return (flags & f) != 0; }
    friend bool operator==(const FrameHeader&, const FrameHeader&) = default;
};

using HeaderBytes = std::array<std::uint8_t, kHeaderSize>;

void encode_header(const FrameHeader& header, std::span<std::uint8_t, kHeaderSize> out);
HeaderBytes encode_header(const FrameHeader& header);

// Fails (StreamError::protocol) on an unknown version or type.
Result<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes);
// Same for a buffer of any size; fewer than 12 bytes is an error.
Result<FrameHeader> decode_header(std::span<const std::uint8_t> bytes);

}  // namespace p2p::yamux
