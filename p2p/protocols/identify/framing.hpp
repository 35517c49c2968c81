// Length-prefixed messages on a stream: an unsigned varint with the body's
// length, then the body. Reads stop at a size limit before buffering anything.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::identify {

std::vector<std::uint8_t> frame_message(std::span<const std::uint8_t> body);

// One message of at most `max_size` bytes; a longer announced length, a bad
// varint or an early end of stream is an error.
boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_framed(ByteStream& stream, std::size_t max_size);

}  // namespace p2p::identify
