// Length-prefixed frames: an unsigned varint with the body's length, then the
// body. Every failure carries a StreamError code, so that a caller can tell an
// oversized frame (too_large) from a malformed prefix (protocol) or a stream
// that ended inside a frame (unexpected_eof).
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p {

// Appends <varint length><body> to `buffer`.
void append_length_prefixed(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> body);

// One whole frame found at the front of a buffer.
struct LengthPrefixedFrame {
    std::span<const std::uint8_t> body;
    std::size_t consumed = 0;  // prefix and body
};

// Looks for one frame with a body of at most `max_size` bytes at the front of
// `buffer` without blocking. None: more bytes are needed. A length above
// `max_size` is refused as soon as its prefix shows it, before the body arrives.
Result<std::optional<LengthPrefixedFrame>> scan_length_prefixed(std::span<const std::uint8_t> buffer,
                                                               std::size_t max_size);

// Reads one frame's body of at most `max_size` bytes. The prefix is read a
// byte at a time, so nothing after the frame is taken from the stream. None:
// the stream ended cleanly before the frame began.
boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_length_prefixed(ByteStream& stream,
                                                                                               std::size_t max_size);

// Writes `body` as one frame; a body above `max_size` is refused (too_large)
// and nothing is written.
boost::asio::awaitable<Result<void>> write_length_prefixed(ByteStream& stream, std::span<const std::uint8_t> body,
                                                           std::size_t max_size);

}  // namespace p2p
