// Unsigned varint codec (multiformats unsigned-varint).
#include "p2p/multiformats/varint.hpp"

#include <cassert>

namespace p2p {

// Emits seven bits per byte, least significant first, with 0x80 set on every byte but the last;
// 300 becomes 0xAC 0x02.
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value) {
    assert(value <= max_varint_value);
    while (value >= 0x80) {
        out.push_back(static_cast<std::uint8_t>(value | 0x80));
        value >>= 7;
    }
    out.push_back(static_cast<std::uint8_t>(value));
}

std::vector<std::uint8_t> encode_varint(std::uint64_t value) {
    std::vector<std::uint8_t> out;
    out.reserve(max_varint_bytes);
    append_varint(out, value);
    return out;
}

// Counts the bytes append_varint would emit: 127 needs 1, 128 needs 2.
std::size_t varint_length(std::uint64_t value) {
    std::size_t n = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++n;
    }
    return n;
}

VarintDecoded decode_varint(std::span<const std::uint8_t> in) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Reaching index 9 means nine bytes all carried the continuation bit, beyond the 63-bit
        // limit.
        if (i == max_varint_bytes) return {VarintStatus::invalid, 0, 0};
        const std::uint8_t byte = in[i];
        value |= std::uint64_t{byte & 0x7fu} << (7 * i);
        if ((byte & 0x80) == 0) {
            // A zero last byte after the first means a shorter form existed.
            if (byte == 0 && i > 0) return {VarintStatus::invalid, 0, 0};
            return {VarintStatus::ok, value, i + 1};
        }
    }
    // The input ended inside a varint; once nine bytes without a terminator are present none can
    // still follow, so this is invalid rather than need_more.
    if (in.size() >= max_varint_bytes) return {VarintStatus::invalid, 0, 0};
    return {VarintStatus::need_more, 0, 0};
}

Result<std::uint64_t> read_varint(std::span<const std::uint8_t>& in) {
    const VarintDecoded d = decode_varint(in);
    switch (d.status) {
        // `in` moves only here, so on either failure the caller's span stays where it was.
        case VarintStatus::ok:
            in = in.subspan(d.consumed);
            return d.value;
        case VarintStatus::need_more:
            return fail("truncated varint");
        case VarintStatus::invalid:
            break;
    }
    return fail("invalid varint (longer than 9 bytes or not minimal)");
}

}  // namespace p2p
