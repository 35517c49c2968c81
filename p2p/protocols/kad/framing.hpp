// Kademlia messages on a stream: each one prefixed with its length as an
// unsigned varint, and bounded in size.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::kad {

// The length-prefixed form; an error when the message exceeds `max_size`.
Result<std::vector<std::uint8_t>> encode_frame(const Message& message, std::size_t max_size);

enum class FrameStatus { complete, need_more, invalid };

struct FrameTaken {
    FrameStatus status = FrameStatus::invalid;
    std::span<const std::uint8_t> payload;  // set when complete
    std::size_t consumed = 0;               // prefix and payload
};

// Looks for one whole frame at the front of `buffer`. A length above
// `max_size` is invalid at once, before its bytes arrive.
FrameTaken take_frame(std::span<const std::uint8_t> buffer, std::size_t max_size);

// Reads frames from one stream, keeping bytes that arrived past a frame.
class FrameReader {
public:
    FrameReader(ByteStream& stream, std::size_t max_size) : stream_(stream), max_size_(max_size) {}

    // The next frame's payload; none when the stream ended cleanly between frames.
    boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> next();

private:
    ByteStream& stream_;
    std::size_t max_size_;
    std::vector<std::uint8_t> buffer_;
};

boost::asio::awaitable<Result<void>> write_message(ByteStream& stream, const Message& message, std::size_t max_size);

}  // namespace p2p::kad
