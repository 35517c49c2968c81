// Name record: creation, key, JSON writer and strict JSON reader.
#include "core/name_record.hpp"

#include <sodium.h>

#include <optional>

#include "core/text.hpp"

namespace vorn {
namespace {

// Prefix put before the lower-cased name in the text that name_record_key hashes.
constexpr std::string_view kKeyPrefix = "vorn/name/";

// Field names in field order: the order of the JSON members and of the array form.
constexpr std::array<std::string_view, 5> kFieldNames = {"name", "peer_id", "registered",
                                                         "last_refreshed", "signature"};

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0xF];
                } else {
                    out += ch;  // the solidus, U+007F and all non-ASCII stay as they are
                }
        }
    }
    out += '"';
}

// Appends the RFC 3339 form of t in quotes. If formatting fails, the error is returned before any
// quote is appended, so out is left unchanged.
p2p::Result<void> append_date_time(std::string& out, UtcDateTime t) {
    auto text = format_rfc3339(t);
    if (!text) return text.error();
    out += '"';
    out += *text;
    out += '"';
    return {};
}

// Maps a JSON key to its position in kFieldNames, which is also the case number that read_field
// switches on. An unknown key gives nullopt, and the object reader then skips its value.
std::optional<std::size_t> field_index(std::string_view key) {
    for (std::size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == key) return i;
    return std::nullopt;
}

// Peeks first, so a value that is not a string fails through unexpected_value without read_string
// being called.
p2p::Result<std::string> read_text(JsonCursor& in) {
    const int c = in.peek_token();
    if (c != '"') return in.unexpected_value(c, "a string");
    return in.read_string();
}

// Fails in two distinct ways: the value is not a string at all, or parse_rfc3339 rejects the
// string. The second case keeps the parser's message inside the cursor's error.
p2p::Result<UtcDateTime> read_date_time(JsonCursor& in) {
    const int c = in.peek_token();
    if (c != '"') return in.unexpected_value(c, "an RFC 3339 date-time string");
    auto text = in.read_string();
    if (!text) return text.error();
    auto t = parse_rfc3339(*text);
    if (!t) return in.error("invalid date-time (" + t.error().message() + ")");
    return t;
}

// Reads one signature element as an 8-bit unsigned integer. It accepts only a plain run of decimal
// digits whose value is at most 255.
p2p::Result<std::uint8_t> read_signature_byte(JsonCursor& in) {
    const int c = in.peek_token();
    if (c != '-' && !(c >= '0' && c <= '9')) return in.unexpected_value(c, "an integer from 0 to 255");
    auto n = in.read_number();
    if (!n) return n.error();
    // Minus zero counts as negative: every sign is refused, as are fractions and exponents.
    if (n->has_fraction || n->has_exponent)
        return in.error("invalid type: floating point `" + std::string(n->text) + "`, expected u8");
    if (n->negative)
        return in.error("invalid value: negative number `" + std::string(n->text) + "`, expected u8");
    unsigned value = 0;
    // At most three digits are summed, so value never exceeds 999 and cannot overflow. A longer
    // run such as 1000 is refused by its length alone, and 256 by its value.
    if (n->integer_digits.size() <= 3)
        for (char d : n->integer_digits) value = value * 10 + static_cast<unsigned>(d - '0');
    if (n->integer_digits.size() > 3 || value > 255)
        return in.error("invalid value: integer `" + std::string(n->text) + "`, expected u8");
    return static_cast<std::uint8_t>(value);
}

// Reads a JSON array of bytes. [] gives an empty vector, and each element goes through
// read_signature_byte, so [1,2,3] yields three bytes.
p2p::Result<std::vector<std::uint8_t>> read_signature(JsonCursor& in) {
    const int c = in.peek_token();
    if (c != '[') return in.unexpected_value(c, "an array of bytes");
    in.advance();
    std::vector<std::uint8_t> bytes;
    if (in.peek_token() == ']') {
        in.advance();
        return bytes;
    }
    for (;;) {
        auto b = read_signature_byte(in);
        if (!b) return b.error();
        bytes.push_back(*b);
        const int d = in.peek_token();
        if (d == ']') {
            in.advance();
            return bytes;
        }
        // A negative peek means the input ended, so an unclosed list reports EOF rather than a
        // wrong character.
        if (d < 0) return in.error("EOF while parsing a list");
        if (d != ',') return in.error("expected `,` or `]`");
        in.advance();
        // A comma must be followed by another element, so [1,] is refused here.
        if (in.peek_token() == ']') return in.error("trailing comma");
    }
}

// The index follows kFieldNames order, and any index from 4 up lands in the signature case;
// callers pass only 0 to 4. The record changes only when the value reads without error.
p2p::Result<void> read_field(JsonCursor& in, std::size_t index, NameRecord& record) {
    switch (index) {
        case 0: {
            auto v = read_text(in);
            if (!v) return v.error();
            record.name = std::move(*v);
            return {};
        }
        case 1: {
            auto v = read_text(in);
            if (!v) return v.error();
            record.peer_id = std::move(*v);
            return {};
        }
        case 2:
        case 3: {
            auto v = read_date_time(in);
            if (!v) return v.error();
            (index == 2 ? record.registered : record.last_refreshed) = *v;
            return {};
        }
        default: {
            auto v = read_signature(in);
            if (!v) return v.error();
            record.signature = std::move(*v);
            return {};
        }
    }
}

// The cursor must sit on '{'. Keys may come in any order, unknown keys have their values skipped,
// and each known key fills the record once. After the closing brace, every field must have been
// seen.
p2p::Result<NameRecord> read_object_form(JsonCursor& in) {
    in.advance();  // '{'
    NameRecord record;
    // seen[i] records that field i was read, and it is set only after read_field succeeds.
    std::array<bool, kFieldNames.size()> seen{};
    int c = in.peek_token();
    if (c == '}') {
        in.advance();
    } else {
        for (;;) {
            if (c < 0) return in.error("EOF while parsing an object");
            if (c != '"') return in.error("key must be a string");
            auto key = in.read_string();
            if (!key) return key.error();
            const auto index = field_index(*key);
            // A repeated field fails here, before its value is looked at.
            if (index && seen[*index])
                return in.error("duplicate field `" + std::string(kFieldNames[*index]) + "`");
            c = in.peek_token();
            if (c < 0) return in.error("EOF while parsing an object");
            if (c != ':') return in.error("expected `:`");
            in.advance();
            if (index) {
                if (auto r = read_field(in, *index, record); !r) return r.error();
                seen[*index] = true;
            } else if (auto r = in.skip_value(); !r) {
                return r.error();
            }
            c = in.peek_token();
            if (c == '}') {
                in.advance();
                break;
            }
            if (c < 0) return in.error("EOF while parsing an object");
            if (c != ',') return in.error("expected `,` or `}`");
            in.advance();
            c = in.peek_token();
            // A comma must be followed by a key, so {"name":"a",} is refused here.
            if (c == '}') return in.error("trailing comma");
        }
    }
    // Missing fields are reported in field order, so {"name":"a"} fails with missing field
    // `peer_id`.
    for (std::size_t i = 0; i < seen.size(); ++i)
        if (!seen[i]) return in.error("missing field `" + std::string(kFieldNames[i]) + "`");
    return record;
}

// The cursor must sit on '['. The values carry no keys and are read by position in kFieldNames
// order; exactly five are required.
p2p::Result<NameRecord> read_array_form(JsonCursor& in) {
    in.advance();  // '['
    NameRecord record;
    auto too_few = [&](std::size_t found) {
        return in.error("invalid length " + std::to_string(found) + ", expected 5 elements");
    };
    for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
        int c = in.peek_token();
        if (c == ']') {
            in.advance();
            // i counts the elements already read, so ["a","b"] fails with "invalid length 2,
            // expected 5 elements".
            return too_few(i);
        }
        // Every element after the first must be preceded by a comma.
        if (i > 0) {
            if (c < 0) return in.error("EOF while parsing a list");
            if (c != ',') return in.error("expected `,` or `]`");
            in.advance();
            if (in.peek_token() == ']') return in.error("trailing comma");
        }
        if (auto r = read_field(in, i, record); !r) return r.error();
    }
    // After the fifth element only ']' is accepted. A sixth element is refused without being read,
    // through the "trailing characters" error below.
    const int c = in.peek_token();
    if (c == ']') {
        in.advance();
        return record;
    }
    if (c < 0) return in.error("EOF while parsing a list");
    if (c != ',') return in.error("expected `,` or `]`");
    in.advance();
    if (in.peek_token() == ']') return in.error("trailing comma");
    return in.error("trailing characters");
}

}  // namespace

// Reads the clock once, so registered and last_refreshed are equal; the signature starts empty.
NameRecord NameRecord::create(std::string_view name, std::string peer_id_text) {
    const UtcDateTime now = UtcDateTime::now();
    return NameRecord{to_lower_full(name), std::move(peer_id_text), now, now, {}};
}

// Lower-casing before hashing gives names that differ only in case the same key: "Alice" and
// "alice" both hash "vorn/name/alice".
std::array<std::uint8_t, 32> name_record_key(std::string_view name) {
    // Guards that libsodium's SHA-256 digest fills the 32-byte key exactly.
    static_assert(crypto_hash_sha256_BYTES == 32);
    std::string text(kKeyPrefix);
    text += to_lower_full(name);
    std::array<std::uint8_t, 32> key{};
    crypto_hash_sha256(key.data(), reinterpret_cast<const unsigned char*>(text.data()), text.size());
    return key;
}

p2p::Result<std::vector<std::uint8_t>> encode_name_record(const NameRecord& record) {
    // JSON text is UTF-8; a record holding other bytes has no faithful JSON form.
    if (!is_valid_utf8(record.name)) return p2p::fail("name is not valid UTF-8");
    if (!is_valid_utf8(record.peer_id)) return p2p::fail("peer_id is not valid UTF-8");
    std::string out;
    // A size hint only: about 96 bytes for keys, punctuation and dates, plus up to four bytes per
    // signature byte (three digits and a comma). Escapes can make the text longer, and the string
    // then grows past the hint.
    out.reserve(96 + record.name.size() + record.peer_id.size() + record.signature.size() * 4);
    out += "{\"name\":";
    append_json_string(out, record.name);
    out += ",\"peer_id\":";
    append_json_string(out, record.peer_id);
    out += ",\"registered\":";
    if (auto r = append_date_time(out, record.registered); !r) return r.error();
    out += ",\"last_refreshed\":";
    if (auto r = append_date_time(out, record.last_refreshed); !r) return r.error();
    out += ",\"signature\":[";
    for (std::size_t i = 0; i < record.signature.size(); ++i) {
        if (i > 0) out += ',';
        // The byte is promoted to an integer for to_string, so it is written as decimal digits
        // such as 255, not as a character.
        out += std::to_string(record.signature[i]);
    }
    out += "]}";
    return std::vector<std::uint8_t>(out.begin(), out.end());
}

// Chooses the form by the first token alone. Anything other than '{' or '[' fails without reading
// a string or number.
p2p::Result<NameRecord> read_name_record(JsonCursor& in) {
    const int c = in.peek_token();
    if (c == '{') return read_object_form(in);
    if (c == '[') return read_array_form(in);
    return in.unexpected_value(c, "struct NameRecord");
}

p2p::Result<NameRecord> decode_name_record(std::span<const std::uint8_t> bytes) {
    JsonCursor in(bytes);
    auto record = read_name_record(in);
    if (!record) return record;
    // Only white space may follow the record; peek_token gives a non-negative value when any other
    // character remains.
    if (in.peek_token() >= 0) return in.error("trailing characters");
    return record;
}

}  // namespace vorn
