// Shortest-form CBOR heads and the record field forms built from them.
#include "core/cbor_writer.hpp"

#include <algorithm>

namespace vorn::cbor {

void write_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t argument) {
    const auto initial = static_cast<std::uint8_t>(static_cast<std::uint8_t>(major) << 5);
    int width = 0;  // argument bytes after the initial byte
    std::uint8_t info = 0;
    if (argument <= 23) {
        info = static_cast<std::uint8_t>(argument);
    } else if (argument <= 0xFF) {
        info = 24, width = 1;
    } else if (argument <= 0xFFFF) {
        info = 25, width = 2;
    } else if (argument <= 0xFFFF'FFFF) {
        info = 26, width = 4;
    } else {
        info = 27, width = 8;
    }
    out.push_back(initial | info);
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) {
        out.push_back(static_cast<std::uint8_t>(argument >> shift));
    }
}

void write_text(std::vector<std::uint8_t>& out, std::string_view text) {
    write_head(out, Major::Text, text.size());
    out.insert(out.end(), text.begin(), text.end());
}

void write_byte_list(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes) {
    write_head(out, Major::Array, bytes.size());
    // Room for the worst case (two bytes each), growing geometrically so that
    // appending many records to one buffer stays linear.
    const std::size_t needed = out.size() + 2 * bytes.size();
    if (needed > out.capacity()) out.reserve(std::max(needed, 2 * out.capacity()));
    for (std::uint8_t b : bytes) write_head(out, Major::Unsigned, b);
}

void write_int64(std::vector<std::uint8_t>& out, std::int64_t value) {
    if (value >= 0) {
        write_head(out, Major::Unsigned, static_cast<std::uint64_t>(value));
    } else {
        // Major type 1 carries -1 - value, the bitwise complement.
        write_head(out, Major::Negative, ~static_cast<std::uint64_t>(value));
    }
}

void write_bool(std::vector<std::uint8_t>& out, bool value) { out.push_back(value ? 0xF5 : 0xF4); }

}  // namespace vorn::cbor
