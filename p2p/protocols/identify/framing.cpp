// Varint-prefixed message framing for identify streams.
#include "p2p/protocols/identify/framing.hpp"

#include "p2p/multiformats/varint.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::identify {

// The reservation covers the body plus the longest possible prefix, so the vector is allocated
// only once. For example, a 300-byte body gets the two-byte varint prefix 0xAC 0x02, which makes
// 302 bytes.
std::vector<std::uint8_t> frame_message(std::span<const std::uint8_t> body) {
    std::vector<std::uint8_t> out;
    out.reserve(body.size() + max_varint_bytes);
    append_varint(out, body.size());
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

boost::asio::awaitable<Result<std::vector<std::uint8_t>>> read_framed(ByteStream& stream, std::size_t max_size) {
    // The prefix byte by byte, so nothing after the message is consumed.
    std::vector<std::uint8_t> prefix;
    std::uint64_t length = 0;
    // The prefix is decoded again after each new byte. If the status is neither ok nor invalid,
    // the varint is still incomplete and the loop reads another byte.
    for (;;) {
        std::uint8_t byte = 0;
        auto r = co_await read_exact(stream, std::span(&byte, 1));
        if (!r) co_return r.error();
        prefix.push_back(byte);
        auto decoded = decode_varint(prefix);
        if (decoded.status == VarintStatus::ok) {
            length = decoded.value;
            break;
        }
        if (decoded.status == VarintStatus::invalid)
            co_return fail(Error(make_error_code(StreamError::protocol)).context("invalid length prefix"));
    }
    // The announced length is checked before the body vector exists, so a peer cannot force a
    // large allocation just by announcing a large length.
    if (length > max_size)
        co_return fail(Error(make_error_code(StreamError::too_large))
                           .context("message of " + std::to_string(length) + " bytes exceeds the limit"));
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    // A zero length returns an empty body without touching the stream again.
    if (!body.empty()) {
        auto r = co_await read_exact(stream, body);
        if (!r) co_return r.error();
    }
    co_return body;
}

}  // namespace p2p::identify
