// multistream-select 1.0 messages: a varint length, then a UTF-8 line ending in
// "\n" (the length counts the newline).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace p2p::multistream {

inline constexpr std::string_view kProtocolId = "/multistream/1.0.0";
inline constexpr std::string_view kNotAvailable = "na";
// Longest message we read, newline included; protocol names are short.
inline constexpr std::size_t kMaxMessageLength = 1024;

void append_message(std::vector<std::uint8_t>& out, std::string_view line);

// `missing` bytes at least are needed before the message can be decoded.
struct NeedMore {
    std::size_t missing;
};
struct Decoded {
    std::string line;  // without the newline
    std::size_t consumed;
};
enum class DecodeFailure { bad_length, too_long, no_newline };
using DecodeStep = std::variant<NeedMore, Decoded, DecodeFailure>;

// Decodes the message at the start of `input`.
DecodeStep decode_message(std::span<const std::uint8_t> input, std::size_t max_length = kMaxMessageLength);

}  // namespace p2p::multistream
