// The JSON text that the application writes to pages and peers: compact, object keys in
// ascending byte order, and only the escapes that the page protocol allows. Also the
// strict reader for whole JSON texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn {

// Appends `text` as a JSON string: `"` and `\` escaped with a reverse solidus;
// 0x08, 0x09, 0x0A, 0x0C, 0x0D as \b \t \n \f \r; other bytes below 0x20 as \u00xx
// (lower-case hex); everything else, '/' and non-ASCII included, as itself.
// Ill-formed UTF-8 is replaced by U+FFFD first, so the output is always valid JSON.
void append_json_string(std::string& out, std::string_view text);

// Appends `value` compactly; objects come out with their keys in byte order.
void append_json(std::string& out, const nlohmann::json& value);

std::string to_json_text(const nlohmann::json& value);

// The one JSON value that the whole of `bytes` holds (only JSON white space around
// it), or nothing: bad syntax, ill-formed UTF-8, a byte-order mark or trailing
// characters all fail. Never throws.
std::optional<nlohmann::json> parse_json_text(std::span<const std::uint8_t> bytes);
std::optional<nlohmann::json> parse_json_text(std::string_view text);

}  // namespace vorn
