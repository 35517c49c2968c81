// Strict JSON pull reader: strings, numbers, literals and an iterative value skipper.
#include "core/json_cursor.hpp"

#include <vector>

#include "core/text.hpp"

namespace vorn {
namespace {

// Takes an int so the -1 end-of-text marker from peek_token is simply not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes one code point as 1 to 4 UTF-8 bytes chosen by its range. For example, U+00E9 is below
// 0x800 and becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Looks only at the first byte, so 't' counts as "a boolean" even if "true" does not follow.
std::string_view json_value_kind(int c) {
    switch (c) {
        case '{': return "an object";
        case '[': return "an array";
        case '"': return "a string";
        case 't':
        case 'f': return "a boolean";
        case 'n': return "null";
        default: return c == '-' || is_digit(c) ? "a number" : "";
    }
}

// Advances pos_ past the white space as a side effect, so the next read starts at the returned
// byte.
int JsonCursor::peek_token() {
    while (pos_ < text_.size()) {
        const std::uint8_t c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return c;
        ++pos_;
    }
    return -1;
}

p2p::Error JsonCursor::error(std::string_view what) const {
    std::size_t line = 1, line_start = 0;
    const std::size_t end = pos_ < text_.size() ? pos_ : text_.size();
    for (std::size_t i = 0; i < end; ++i)
        if (text_[i] == '\n') ++line, line_start = i + 1;
    std::string text(what);
    text += " at line " + std::to_string(line) + " column " + std::to_string(end - line_start + 1);
    return p2p::Error(std::move(text));
}

// For example, c '[' with expected "a string" gives "invalid type: an array, expected a string"
// plus the location.
p2p::Error JsonCursor::unexpected_value(int c, std::string_view expected) const {
    if (c < 0) return error("EOF while parsing a value");
    const std::string_view kind = json_value_kind(c);
    if (kind.empty()) return error("expected value");
    return error("invalid type: " + std::string(kind) + ", expected " + std::string(expected));
}

// Builds the value most significant digit first and accepts either case; "00e9" gives 0xE9. pos_
// is left after the last digit read.
p2p::Result<std::uint32_t> JsonCursor::read_hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ >= text_.size()) return error("EOF while parsing a string");
        const std::uint8_t c = text_[pos_];
        std::uint32_t d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return error("invalid escape");
        v = v * 16 + d;
        ++pos_;
    }
    return v;
}

p2p::Result<std::string> JsonCursor::read_string() {
    // Precondition: the caller has peeked a '"' at pos_.
    ++pos_;  // the opening quotation mark
    std::string out;
    for (;;) {
        if (pos_ >= text_.size()) return error("EOF while parsing a string");
        const std::uint8_t c = text_[pos_];
        if (c == '"') {
            ++pos_;
            break;
        }
        // Raw bytes below 0x20 are rejected, while bytes 0x80 and above are copied as they are and
        // checked as UTF-8 after the closing quote.
        if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
        if (c != '\\') {
            out += static_cast<char>(c);
            ++pos_;
            continue;
        }
        ++pos_;
        if (pos_ >= text_.size()) return error("EOF while parsing a string");
        const std::uint8_t e = text_[pos_++];
        switch (e) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit) return unit.error();
                std::uint32_t cp = *unit;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                        return error("lone leading surrogate in hex escape");
                    pos_ += 2;
                    auto low = read_hex4();
                    if (!low) return low.error();
                    // The second escape must be a trailing surrogate, or the pair is rejected.
                    if (*low < 0xDC00 || *low > 0xDFFF) return error("lone leading surrogate in hex escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return error("invalid escape");
        }
    }
    // Escapes always yield whole characters, so checking the result checks the raw bytes.
    if (!is_valid_utf8(out)) return error("invalid unicode code point");
    return out;
}

// Reads the longest valid prefix. JSON forbids leading zeros, so "012" yields the token "0" and
// leaves "12" for the caller to reject.
p2p::Result<JsonNumber> JsonCursor::read_number() {
    const std::size_t start = pos_;
    // Returns -1 past the end, so every lookahead is bounds-checked.
    auto at = [&](std::size_t i) -> int { return i < text_.size() ? text_[i] : -1; };
    JsonNumber n;
    if (at(pos_) == '-') {
        n.negative = true;
        ++pos_;
    }
    const std::size_t digits_start = pos_;
    if (at(pos_) == '0') {
        ++pos_;
    } else if (is_digit(at(pos_))) {
        while (is_digit(at(pos_))) ++pos_;
    } else {
        // A bare "-", or '-' followed by a non-digit, fails here.
        return error(at(pos_) < 0 ? "EOF while parsing a value" : "invalid number");
    }
    const std::size_t digits_end = pos_;
    if (at(pos_) == '.') {
        n.has_fraction = true;
        ++pos_;
        if (!is_digit(at(pos_))) return error("invalid number");
        while (is_digit(at(pos_))) ++pos_;
    }
    if (at(pos_) == 'e' || at(pos_) == 'E') {
        n.has_exponent = true;
        ++pos_;
        if (at(pos_) == '+' || at(pos_) == '-') ++pos_;
        if (!is_digit(at(pos_))) return error("invalid number");
        while (is_digit(at(pos_))) ++pos_;
    }
    // The views point into the input text, so a JsonNumber is only valid while that text lives.
    // For "-12.5e3": negative is true, integer_digits is "12", and both flags are set.
    const auto* base = reinterpret_cast<const char*>(text_.data());
    n.text = std::string_view(base + start, pos_ - start);
    n.integer_digits = std::string_view(base + digits_start, digits_end - digits_start);
    return n;
}

p2p::Result<void> JsonCursor::read_literal(std::string_view word) {
    for (char w : word) {
        if (pos_ >= text_.size()) return error("EOF while parsing a value");
        // Only the bytes of `word` are read, so "truex" passes here and leaves 'x' for the caller.
        if (text_[pos_] != static_cast<std::uint8_t>(w)) return error("expected ident");
        ++pos_;
    }
    return {};
}

// Takes the byte already peeked. A byte that starts no value, such as ',' or ']', ends up as
// "expected value".
p2p::Result<void> JsonCursor::skip_scalar(int c) {
    switch (c) {
        case '"': {
            auto s = read_string();
            if (!s) return s.error();
            return {};
        }
        case 't': return read_literal("true");
        case 'f': return read_literal("false");
        case 'n': return read_literal("null");
        default:
            if (c == '-' || is_digit(c)) {
                auto n = read_number();
                if (!n) return n.error();
                return {};
            }
            return unexpected_value(c, "any value");
    }
}

// The key is read only to check its syntax and is then dropped, so duplicate keys are not
// detected.
p2p::Result<void> JsonCursor::read_key_and_colon() {
    const int c = peek_token();
    if (c < 0) return error("EOF while parsing an object");
    if (c != '"') return error("key must be a string");
    auto key = read_string();
    if (!key) return key.error();
    const int colon = peek_token();
    if (colon < 0) return error("EOF while parsing an object");
    if (colon != ':') return error("expected `:`");
    ++pos_;
    return {};
}

p2p::Result<void> JsonCursor::skip_value() {
    // Open containers, innermost last: the walk is a loop, so hostile nesting costs
    // one byte of this stack per level and ends at kMaxSkipDepth.
    std::vector<char> open;
    for (;;) {
        // Here a value is expected.
        const int c = peek_token();
        if (c == '{' || c == '[') {
            // Up to 512 open containers are allowed; a 513th '{' or '[' fails.
            if (open.size() >= kMaxSkipDepth) return error("recursion limit exceeded");
            ++pos_;
            open.push_back(static_cast<char>(c));
            const char close = c == '{' ? '}' : ']';
            // An empty container closes at once and falls through to the end-of-value step as one
            // finished value.
            if (peek_token() == close) {
                ++pos_;
                open.pop_back();
            } else {
                if (c == '{')
                    if (auto r = read_key_and_colon(); !r) return r;
                // Goes back to the top to read the container's first value.
                continue;
            }
        } else if (auto r = skip_scalar(c); !r) {
            return r;
        }

        // A value has ended: close every container that ends here, or go on to the next member.
        bool next_value = false;
        // For "[1,[2]]": after 2, one ']' closes the inner array and the next closes the outer
        // one, leaving the stack empty. For "[1,2]": after 1, the ',' sets next_value and the
        // outer loop reads 2.
        while (!open.empty() && !next_value) {
            const bool in_object = open.back() == '{';
            const char close = in_object ? '}' : ']';
            const int d = peek_token();
            if (d == close) {
                ++pos_;
                open.pop_back();
            } else if (d == ',') {
                ++pos_;
                // Rejects "[1,]" and "{\"a\":1,}".
                if (peek_token() == close) return error("trailing comma");
                if (in_object)
                    if (auto r = read_key_and_colon(); !r) return r;
                next_value = true;
            } else if (d < 0) {
                return error(in_object ? "EOF while parsing an object" : "EOF while parsing a list");
            } else {
                return error(in_object ? "expected `,` or `}`" : "expected `,` or `]`");
            }
        }
        // Done once the stack is empty. A top-level scalar returns after one value, and text after
        // it is not checked here.
        if (!next_value) return {};
    }
}

}  // namespace vorn
