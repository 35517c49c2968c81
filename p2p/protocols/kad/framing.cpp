// Kademlia messages in the shared length-prefixed frames.
#include "p2p/protocols/kad/framing.hpp"

#include <string>

#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::kad {

namespace {

// The message names both sizes and is classed as a `too_large` stream error.
Error oversized(std::size_t size, std::size_t max_size) {
    return stream_error(StreamError::too_large, "Kademlia message of " + std::to_string(size) +
                                                    " bytes exceeds the limit of " + std::to_string(max_size));
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_frame(const Message& message, std::size_t max_size) {
    auto body = encode_message(message);
    // The limit applies to the encoded body, not to the length prefix. An oversized message yields
    // an error and no bytes.
    if (body.size() > max_size) return oversized(body.size(), max_size);
    std::vector<std::uint8_t> out;
    append_length_prefixed(out, body);
    return out;
}

boost::asio::awaitable<Result<std::optional<Message>>> read_message(ByteStream& stream, std::size_t max_size) {
    using Out = std::optional<Message>;
    auto body = co_await read_length_prefixed(stream, max_size);
    // Read errors, including a body over `max_size`, pass through unchanged.
    if (!body) co_return std::move(body).error();
    // When no frame comes back, the result is an empty optional rather than an error.
    if (!*body) co_return Out();
    auto message = decode_message(**body);
    // Bytes that do not decode become a protocol error carrying the decoder's description.
    if (!message)
        co_return stream_error(StreamError::protocol, "undecodable Kademlia message: " + message.error().describe());
    co_return Out(std::move(*message));
}

boost::asio::awaitable<Result<void>> write_message(ByteStream& stream, const Message& message, std::size_t max_size) {
    // No size check is made here; `max_size` goes to `write_length_prefixed`.
    co_return co_await write_length_prefixed(stream, encode_message(message), max_size);
}

}  // namespace p2p::kad
