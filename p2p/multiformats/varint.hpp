// Unsigned LEB128 varints as the multiformats unsigned-varint rules define them:
// at most 9 bytes (63 bits) and always the shortest encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p {

inline constexpr std::size_t max_varint_bytes = 9;
inline constexpr std::uint64_t max_varint_value = (std::uint64_t{1} << 63) - 1;

enum class VarintStatus {
    ok,         // `value` holds the number, `consumed` its length in bytes
    need_more,  // the input ends inside a varint that may still become valid
    invalid,    // longer than 9 bytes or not minimally encoded
};

struct VarintDecoded {
    VarintStatus status = VarintStatus::invalid;
    std::uint64_t value = 0;
    std::size_t consumed = 0;
};

// Appends the encoding of `value` (which must be at most max_varint_value).
void append_varint(std::vector<std::uint8_t>& out, std::uint64_t value);
std::vector<std::uint8_t> encode_varint(std::uint64_t value);
std::size_t varint_length(std::uint64_t value);

// Decodes one varint at the start of `in`; bytes after it are left alone.
VarintDecoded decode_varint(std::span<const std::uint8_t> in);

// Reads one varint from the front of `in` and advances `in` past it; a
// truncated varint is an error here since the caller has the whole message.
Result<std::uint64_t> read_varint(std::span<const std::uint8_t>& in);

}  // namespace p2p
