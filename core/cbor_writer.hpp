// The few CBOR (RFC 8949) writing steps the direct-message records need; every
// head is written in its shortest form.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vorn::cbor {

enum class Major : std::uint8_t {
    Unsigned = 0,
    Negative = 1,
    Bytes = 2,
    Text = 3,
    Array = 4,
    Map = 5,
    Tag = 6,
    Simple = 7,
};

void write_head(std::vector<std::uint8_t>& out, Major major, std::uint64_t argument);
void write_text(std::vector<std::uint8_t>& out, std::string_view text);
// An array of unsigned integers, one per byte (not a CBOR byte string).
void write_byte_list(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> bytes);
void write_int64(std::vector<std::uint8_t>& out, std::int64_t value);
void write_bool(std::vector<std::uint8_t>& out, bool value);

}  // namespace vorn::cbor
