// Yamux header encode/decode: pure code, no allocation.
#include "p2p/yamux/frame.hpp"

#include <string>

#include "p2p/stream/stream_errors.hpp"

namespace p2p::yamux {

namespace {

void put_u16(std::uint8_t* p, std::uint16_t v) {
    // Big-endian: the high byte is written first.
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put_u32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// The bytes are promoted to int before the shift, and the 16-bit result fits without loss.
std::uint16_t get_u16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

std::uint32_t get_u32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// The layout is version at 0, type at 1, flags at 2–3, stream id at 4–7 and length at 8–11.
void encode_header(const FrameHeader& header, std::span<std::uint8_t, kHeaderSize> out) {
    out[0] = kProtocolVersion;
    out[1] = static_cast<std::uint8_t>(header.type);
    put_u16(&out[2], header.flags);
    put_u32(&out[4], header.stream_id);
    put_u32(&out[8], header.length);
}

HeaderBytes encode_header(const FrameHeader& header) {
    HeaderBytes out;
    encode_header(header, out);
    return out;
}

Result<FrameHeader> decode_header(std::span<const std::uint8_t, kHeaderSize> bytes) {
    if (bytes[0] != kProtocolVersion) {
        return fail(Error("unknown yamux version " + std::to_string(bytes[0]), make_error_code(StreamError::protocol)));
    }
    // The types are numbered 0 to 3, so any byte above go_away is rejected. Flags are not checked,
    // so unknown bits pass through.
    if (bytes[1] > static_cast<std::uint8_t>(FrameType::go_away)) {
        return fail(Error("unknown yamux frame type " + std::to_string(bytes[1]), make_error_code(StreamError::protocol)));
    }
    FrameHeader header;
    header.type = static_cast<FrameType>(bytes[1]);
    header.flags = get_u16(&bytes[2]);
    header.stream_id = get_u32(&bytes[4]);
    header.length = get_u32(&bytes[8]);
    return header;
}

// Only the first 12 bytes are read. Any bytes after them, such as a data payload, are ignored
// here.
Result<FrameHeader> decode_header(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < kHeaderSize) {
        return fail(Error("truncated yamux header", make_error_code(StreamError::unexpected_eof)));
    }
    return decode_header(bytes.first<kHeaderSize>());
}

}  // namespace p2p::yamux
