// The layout of a Noise frame on the wire, shared by the handshake's I/O and
// the transport pipes. Every Noise message, handshake or transport, travels as
//
//     +----------------+------------------------------------------+
//     | length (2, BE) | length bytes                             |
//     +----------------+------------------------------------------+
//
// and after the handshake those bytes are one ChaChaPoly box:
//
//     +----------------+-----------------------------+------------+
//     | length (2, BE) | ciphertext (length - 16)    | tag (16)   |
//     +----------------+-----------------------------+------------+
//
// The length counts the ciphertext and its tag, so a transport frame carries
// 0..65519 bytes of plaintext (an empty frame is a bare tag), and frame i of one
// direction is sealed with nonce i. A length below the tag's size cannot be a
// frame and ends the channel.
#pragma once

#include <cstddef>
#include <cstdint>

#include "p2p/crypto/chachapoly.hpp"

namespace p2p::noise {

// The length prefix: 2 bytes, big-endian.
inline constexpr std::size_t kFrameLengthSize = 2;
// The largest length the prefix can state; the Noise limit on any message.
inline constexpr std::size_t kMaxMessageSize = 65535;
// The authentication tag closing each transport frame.
inline constexpr std::size_t kFrameTagSize = chachapoly_tag_size;
// The smallest length of a transport frame: the tag alone.
inline constexpr std::size_t kMinFrameLength = kFrameTagSize;
// Plaintext one transport frame carries at most.
inline constexpr std::size_t kMaxFramePlaintext = kMaxMessageSize - kFrameTagSize;
// Bytes a frame adds around its plaintext on the wire.
inline constexpr std::size_t kFrameOverhead = kFrameLengthSize + kFrameTagSize;
// The largest frame on the wire, prefix included.
inline constexpr std::size_t kMaxFrameSize = kFrameLengthSize + kMaxMessageSize;

static_assert(kMaxFrameSize == kMaxFramePlaintext + kFrameOverhead);

// Writes `length` (at most kMaxMessageSize) as the prefix at `out`.
inline void put_frame_length(std::size_t length, std::uint8_t* out) noexcept {
    out[0] = static_cast<std::uint8_t>(length >> 8);
    out[1] = static_cast<std::uint8_t>(length);
}

// The length stated by the prefix at `in`.
inline std::size_t frame_length_at(const std::uint8_t* in) noexcept { return (std::size_t{in[0]} << 8) | in[1]; }

// Frames that `plaintext` bytes are cut into when every frame but the last is full.
constexpr std::size_t frames_for(std::size_t plaintext) noexcept {
    return (plaintext + kMaxFramePlaintext - 1) / kMaxFramePlaintext;
}

// Wire bytes of `plaintext` bytes cut that way.
constexpr std::size_t framed_size(std::size_t plaintext) noexcept {
    return plaintext + frames_for(plaintext) * kFrameOverhead;
}

}  // namespace p2p::noise
