// The varint length-prefixed frame codec shared by the protocol engines.
#include "p2p/stream/length_prefixed.hpp"

#include <algorithm>
#include <string>

#include "p2p/multiformats/varint.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p {

namespace {

// Builds the message for a decoded length, or a body about to be written, that is above the limit.
Error oversized(std::uint64_t length, std::size_t max_size) {
    return stream_error(StreamError::too_large, "frame of " + std::to_string(length) +
                                                    " bytes exceeds the limit of " + std::to_string(max_size));
}

// Used for a prefix still unfinished at the byte count of max_size's encoding: its value can only
// be larger, so it is refused without reading the rest.
Error oversized_prefix(std::size_t max_size) {
    return stream_error(StreamError::too_large,
                        "frame length prefix exceeds the limit of " + std::to_string(max_size) + " bytes");
}

Error bad_prefix() { return stream_error(StreamError::protocol, "invalid frame length prefix"); }

// The prefix so far: its length, or none while it may still end. A prefix
// longer than the encoding of `max_size` can only announce more than that.
Result<std::optional<std::uint64_t>> decode_prefix(std::span<const std::uint8_t> prefix, std::size_t max_size) {
    auto decoded = decode_varint(prefix);
    switch (decoded.status) {
        case VarintStatus::invalid:
            return bad_prefix();
        case VarintStatus::need_more:
            // Example with max_size 1000, whose varint is two bytes long: a prefix still
            // unfinished after its second byte is refused here as too_large.
            if (prefix.size() >= varint_length(max_size)) return oversized_prefix(max_size);
            return std::optional<std::uint64_t>();
        case VarintStatus::ok:
            break;
    }
    // The prefix is complete but too big, so it is refused before any body byte is read.
    if (decoded.value > max_size) return oversized(decoded.value, max_size);
    return std::optional<std::uint64_t>(decoded.value);
}

}  // namespace

void append_length_prefixed(std::vector<std::uint8_t>& buffer, std::span<const std::uint8_t> body) {
    // One reservation for both prefix and body, so the two appends below do not reallocate.
    buffer.reserve(buffer.size() + varint_length(body.size()) + body.size());
    append_varint(buffer, body.size());
    buffer.insert(buffer.end(), body.begin(), body.end());
}

Result<std::optional<LengthPrefixedFrame>> scan_length_prefixed(std::span<const std::uint8_t> buffer,
                                                               std::size_t max_size) {
    using Out = std::optional<LengthPrefixedFrame>;
    // Byte by byte, as the stream reader sees it, so both give the same verdict.
    for (std::size_t taken = 1; taken <= std::min(buffer.size(), max_varint_bytes); ++taken) {
        // Decodes a prefix of 1, 2, … bytes, the same steps read_length_prefixed takes as each
        // byte arrives.
        auto length = decode_prefix(buffer.first(taken), max_size);
        if (!length) return std::move(length).error();
        // The prefix is not finished yet; try one more byte if the buffer has it.
        if (!*length) continue;
        // Example: buffer 05 61 62 63 with max_size 10 gives length 5 after one byte and a total
        // of 6; only 4 bytes are present, so the scan asks for more.
        std::size_t total = taken + static_cast<std::size_t>(**length);
        if (buffer.size() < total) return Out();
        return Out(LengthPrefixedFrame{buffer.subspan(taken, static_cast<std::size_t>(**length)), total});
    }
    // No complete prefix within the bytes examined, so more bytes are needed.
    return Out();
}

boost::asio::awaitable<Result<std::optional<std::vector<std::uint8_t>>>> read_length_prefixed(ByteStream& stream,
                                                                                               std::size_t max_size) {
    using Out = std::optional<std::vector<std::uint8_t>>;
    std::uint8_t prefix[max_varint_bytes];
    std::size_t taken = 0;
    std::uint64_t length = 0;
    for (;;) {
        auto n = co_await stream.read_some(std::span(prefix + taken, 1));
        if (!n) co_return std::move(n).error();
        if (*n == 0) {
            if (taken == 0) co_return Out();
            // Some prefix bytes had already arrived, so the stream ended inside a frame.
            co_return stream_error(StreamError::unexpected_eof, "stream ended inside a frame length prefix");
        }
        ++taken;
        auto decoded = decode_prefix(std::span(prefix, taken), max_size);
        if (!decoded) co_return std::move(decoded).error();
        if (*decoded) {
            length = **decoded;
            break;
        }
    }
    // A zero-length frame gives an empty body and skips the read below.
    std::vector<std::uint8_t> body(static_cast<std::size_t>(length));
    if (!body.empty()) {
        auto r = co_await read_exact(stream, body);
        if (!r) {
            // Replaces read_exact's generic end-of-stream text with one that names the frame
            // length; other errors pass through unchanged.
            if (r.error().code() == StreamError::unexpected_eof)
                co_return stream_error(StreamError::unexpected_eof, "stream ended inside a frame of " +
                                                                        std::to_string(length) + " bytes");
            co_return std::move(r).error();
        }
    }
    co_return Out(std::move(body));
}

boost::asio::awaitable<Result<void>> write_length_prefixed(ByteStream& stream, std::span<const std::uint8_t> body,
                                                           std::size_t max_size) {
    // The limit check comes first, so an oversized body is never copied.
    if (body.size() > max_size) co_return oversized(body.size(), max_size);
    std::vector<std::uint8_t> frame;
    // Prefix and body go into one buffer, so they leave in a single write_all call.
    append_length_prefixed(frame, body);
    co_return co_await stream.write_all(frame);
}

}  // namespace p2p
