// Text operations shared by the node and the desktop program: Unicode lower-casing
// and UTF-8 checking and repair.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn {

// Full Unicode lower-case mapping (default case conversion, final sigma included).
// Ill-formed UTF-8 in the input is replaced by U+FFFD first.
std::string to_lower_full(std::string_view utf8);

// The bytes as UTF-8 text, each maximal subpart of an ill-formed sequence replaced
// by one U+FFFD (Unicode Standard, chapter 3, "U+FFFD substitution of maximal subparts").
std::string utf8_lossy(std::span<const std::uint8_t> bytes);
std::string utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::span<const std::uint8_t> bytes);
bool is_valid_utf8(std::string_view bytes);

}  // namespace vorn
