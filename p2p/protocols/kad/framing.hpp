// Kademlia messages on a stream: each one a length-prefixed frame (see
// p2p/stream/length_prefixed.hpp), bounded in size. Failures carry StreamError
// codes: too_large for an oversized message, protocol for a bad prefix or a
// body that does not decode, unexpected_eof for a stream that ends inside one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/stream/byte_stream.hpp"

namespace p2p::kad {

// The length-prefixed form; too_large when the message exceeds `max_size`.
Result<std::vector<std::uint8_t>> encode_frame(const Message& message, std::size_t max_size);

// The next message; none when the stream ended cleanly between messages.
boost::asio::awaitable<Result<std::optional<Message>>> read_message(ByteStream& stream, std::size_t max_size);

boost::asio::awaitable<Result<void>> write_message(ByteStream& stream, const Message& message, std::size_t max_size);

}  // namespace p2p::kad
