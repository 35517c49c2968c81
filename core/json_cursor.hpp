// A strict pull reader over JSON text (RFC 8259) for hand-written record readers:
// exact about numbers (it tells -0 from 0), skips nothing but JSON white space, and
// skips unwanted values without recursion. Errors name the line and column.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "p2p/base/result.hpp"

namespace vorn {

// The form of a JSON number token, for readers that accept only some numbers.
struct JsonNumber {
    std::string_view text;  // the token as written
    bool negative = false;
    bool has_fraction = false;
    bool has_exponent = false;
    std::string_view integer_digits;  // the digits before any fraction or exponent
};

class JsonCursor {
public:
    // Deepest nesting of arrays and objects that skip_value walks through.
    static constexpr std::size_t kMaxSkipDepth = 512;

    explicit JsonCursor(std::span<const std::uint8_t> text) : text_(text) {}

    // Skips white space (blank, tab, line feed, carriage return) and gives the next
    // byte without taking it, or -1 at the end of the text.
    int peek_token();
    void advance() { ++pos_; }
    std::size_t position() const { return pos_; }

    // An error whose text is `what` followed by " at line L column C" of the current position.
    p2p::Error error(std::string_view what) const;
    // The error for a byte `c` (from peek_token) that cannot stand where a value of
    // type `expected` was wanted: end of text, a value of the wrong type, or no value at all.
    p2p::Error unexpected_value(int c, std::string_view expected) const;

    // At '"': the string with its escapes decoded; it must be well-formed UTF-8.
    p2p::Result<std::string> read_string();
    // At '-' or a digit: one number token, checked against the JSON grammar.
    p2p::Result<JsonNumber> read_number();
    // Reads and drops one well-formed value of any type.
    p2p::Result<void> skip_value();

private:
    p2p::Result<void> skip_scalar(int c);
    p2p::Result<void> read_literal(std::string_view word);
    p2p::Result<void> read_key_and_colon();
    p2p::Result<std::uint32_t> read_hex4();

    std::span<const std::uint8_t> text_;
    std::size_t pos_ = 0;
};

// The JSON type that a value starting with byte `c` has ("a string", "an object", ...),
// or an empty view when no JSON value starts with it.
std::string_view json_value_kind(int c);

}  // namespace vorn
