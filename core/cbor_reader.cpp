// The reading rules of the direct-message records: which head forms each place
// accepts, how unknown items are skipped, and the error each rejection carries.
#include "core/cbor_reader.hpp"

#include <algorithm>
#include <limits>

namespace vorn::cbor {
namespace {

// The break byte that ends an indefinite-length item.
constexpr std::uint8_t kBreak = 0xFF;

// The top three bits: 0xBF gives major 5, a map.
constexpr std::uint8_t major_of(std::uint8_t initial) { return initial >> 5; }
// The low five bits: 0xBF gives 31, the indefinite-length marker.
constexpr std::uint8_t info_of(std::uint8_t initial) { return initial & 0x1F; }
// Additional information 28 to 30 is reserved in RFC 8949 and is rejected wherever it is checked.
constexpr bool reserved_info(std::uint8_t info) { return info >= 28 && info <= 30; }

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            ++i;
            continue;
        }
        int extra = 0;
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            // After 0xE0, a second byte below 0xA0 would be an overlong three-byte form.
            if (b == 0xE0) lo = 0xA0;
            // 0xED followed by 0xA0..0xBF would encode the surrogates U+D800..U+DFFF.
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            // After 0xF0, the second byte must be at least 0x90, or the four-byte form is
            // overlong.
            if (b == 0xF0) lo = 0x90;
            // After 0xF4, the second byte is capped at 0x8F so no code point exceeds U+10FFFF.
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Rejects stray continuation bytes 0x80..0xBF, the overlong leads 0xC0 and 0xC1, and
            // 0xF5..0xFF.
            return false;
        }
        // The lead needs extra bytes after it. A two-byte lead as the last byte leaves size - i =
        // 1, which fails.
        if (s.size() - i <= static_cast<std::size_t>(extra)) return false;
        for (int k = 1; k <= extra; ++k) {
            const auto c = static_cast<unsigned char>(s[i + k]);
            if (k == 1 ? (c < lo || c > hi) : (c < 0x80 || c > 0xBF)) return false;
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

p2p::Failure Reader::fail(DmDecodeError kind) const {
    const auto code = make_error_code(kind);
    // Appends the reader's position, which points just past the bytes consumed so far.
    return p2p::fail(p2p::Error(code.message() + " at byte " + std::to_string(pos_), code));
}

p2p::Result<std::uint8_t> Reader::next_byte() {
    if (pos_ >= input_.size()) return fail(DmDecodeError::EndOfInput);
    return input_[pos_++];
}

p2p::Result<std::uint64_t> Reader::read_argument(std::uint8_t info) {
    if (info <= 23) return std::uint64_t{info};
    // Info 24 to 27 selects 1, 2, 4 or 8 big-endian bytes; for example, info 25 followed by 0x01
    // 0x00 gives 256.
    const std::size_t width = std::size_t{1} << (info - 24);  // 1, 2, 4 or 8 bytes
    if (remaining() < width) return fail(DmDecodeError::EndOfInput);
    std::uint64_t value = 0;
    for (std::size_t k = 0; k < width; ++k) value = (value << 8) | input_[pos_++];
    return value;
}

p2p::Result<void> Reader::skip_bytes(std::uint64_t count) {
    // Compared as 64 bits before narrowing, so a huge count cannot wrap into a small skip.
    if (count > remaining()) return fail(DmDecodeError::EndOfInput);
    pos_ += static_cast<std::size_t>(count);
    return {};
}

p2p::Result<bool> Reader::take_break() {
    if (pos_ >= input_.size()) return fail(DmDecodeError::EndOfInput);
    // A byte other than the break is left in place for the caller to read as an item.
    if (input_[pos_] != kBreak) return false;
    ++pos_;
    return true;
}

p2p::Result<std::optional<std::uint64_t>> Reader::read_map_head() {
    auto initial = next_byte();
    if (!initial) return initial.error();
    // 0xBF is major 5 with info 31, so it is matched before the check that rejects info above 27.
    if (*initial == 0xBF) return std::optional<std::uint64_t>{};
    const std::uint8_t info = info_of(*initial);
    if (major_of(*initial) != 5 || info > 27) return fail(DmDecodeError::TypeMismatch);
    auto count = read_argument(info);
    if (!count) return count.error();
    return std::optional<std::uint64_t>{*count};
}

p2p::Result<void> Reader::read_text_chunk(std::string& text) {
    auto initial = next_byte();
    if (!initial) return initial.error();
    const std::uint8_t info = info_of(*initial);
    // Chunks are definite-length text strings (RFC 8949 section 3.2.3).
    if (major_of(*initial) != 3 || info > 27) return fail(DmDecodeError::TypeMismatch);
    auto length = read_argument(info);
    if (!length) return length.error();
    // The length is checked against the bytes left before anything is copied.
    if (*length > remaining()) return fail(DmDecodeError::EndOfInput);
    const auto* start = reinterpret_cast<const char*>(input_.data() + pos_);
    text.append(start, static_cast<std::size_t>(*length));
    pos_ += static_cast<std::size_t>(*length);
    return {};
}

p2p::Result<std::string> Reader::read_text() {
    if (pos_ >= input_.size()) return fail(DmDecodeError::EndOfInput);
    std::string text;
    // 0x7F opens an indefinite text made of definite chunks up to the break; each chunk spends a
    // nesting level while it is read.
    if (input_[pos_] == 0x7F) {
        ++pos_;
        for (;;) {
            auto done = take_break();
            if (!done) return done.error();
            if (*done) break;
            auto chunk = nested([&] { return read_text_chunk(text); });
            if (!chunk) return chunk.error();
        }
    } else {
        auto chunk = read_text_chunk(text);
        if (!chunk) return chunk.error();
    }
    // Validation runs once on the joined text, after all chunks have been appended.
    if (!valid_utf8(text)) return fail(DmDecodeError::InvalidText);
    return text;
}

p2p::Result<std::vector<std::uint8_t>> Reader::read_byte_list() {
    // The whole list, elements included, spends one nesting level.
    return nested([&]() -> p2p::Result<std::vector<std::uint8_t>> {
        auto initial = next_byte();
        if (!initial) return initial.error();
        const std::uint8_t info = info_of(*initial);
        if (major_of(*initial) != 4 || reserved_info(info)) return fail(DmDecodeError::TypeMismatch);

        std::vector<std::uint8_t> bytes;
        // The hot loop of large payloads, so it works on raw bytes, not on Results.
        auto read_element = [&]() -> std::optional<DmDecodeError> {
            if (pos_ >= input_.size()) return DmDecodeError::EndOfInput;
            const std::uint8_t head = input_[pos_++];
            // Only 0x00..0x17, or 0x18 with one byte, count as elements; 0x19 0x00 0x05 is refused
            // even though its value fits.
            if (head <= 0x17) {
                bytes.push_back(head);
            } else if (head == 0x18) {
                if (pos_ >= input_.size()) return DmDecodeError::EndOfInput;
                bytes.push_back(input_[pos_++]);
            } else {
                return DmDecodeError::TypeMismatch;
            }
            return std::nullopt;
        };

        // 0x9F means elements until the break, with no count to reserve for.
        if (info == 31) {
            for (;;) {
                auto done = take_break();
                if (!done) return done.error();
                if (*done) break;
                if (auto e = read_element()) return fail(*e);
            }
            return bytes;
        }
        auto count = read_argument(info);
        if (!count) return count.error();
        // Each element takes at least one byte, so the input bounds the useful reserve.
        bytes.reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>({*count, kMaxReservedElements, remaining()})));
        // A count larger than the input fails with EndOfInput once the bytes run out. For example,
        // a count of 2^40 with 10 bytes left reserves 10 and fails by the eleventh element.
        for (std::uint64_t i = 0; i < *count; ++i) {
            if (auto e = read_element()) return fail(*e);
        }
        return bytes;
    });
}

p2p::Result<std::int64_t> Reader::read_int64() {
    auto initial = next_byte();
    if (!initial) return initial.error();
    const std::uint8_t major = major_of(*initial);
    const std::uint8_t info = info_of(*initial);
    // Accepts majors 0 and 1 only, with info up to 27; the indefinite heads 0x1F and 0x3F are
    // rejected.
    if (major > 1 || info > 27) return fail(DmDecodeError::TypeMismatch);
    auto argument = read_argument(info);
    if (!argument) return argument.error();
    // Arguments above INT64_MAX are rejected for both majors, so the most negative value read is
    // -1 - INT64_MAX, which is INT64_MIN.
    if (*argument > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return fail(DmDecodeError::OutOfRange);
    }
    const auto n = static_cast<std::int64_t>(*argument);
    // Major 1 holds -1 - n, so 0x20 reads as -1 and 0x38 0x63 as -100.
    return major == 0 ? n : -1 - n;
}

p2p::Result<bool> Reader::read_bool() {
    auto initial = next_byte();
    if (!initial) return initial.error();
    if (*initial == 0xF4) return false;
    if (*initial == 0xF5) return true;
    return fail(DmDecodeError::TypeMismatch);
}

p2p::Result<std::uint16_t> Reader::read_uint16() {
    auto initial = next_byte();
    if (!initial) return initial.error();
    // 0x00..0x19 are major 0 with info 0 to 25, so the argument is at most 0xFFFF and the cast
    // below keeps every value.
    if (*initial > 0x19) return fail(DmDecodeError::TypeMismatch);
    auto value = read_argument(*initial);
    if (!value) return value.error();
    return static_cast<std::uint16_t>(*value);
}

p2p::Result<void> Reader::skip_item() {
    // Every nested skip goes through here, so nesting deeper than the remaining budget fails with
    // NestingTooDeep.
    return nested([&] { return skip_item_body(); });
}

p2p::Result<void> Reader::skip_simple(std::uint8_t initial) {
    switch (initial) {
        // false, true, null and undefined carry no payload.
        case 0xF4: case 0xF5: case 0xF6: case 0xF7: return {};
        // Half, single and double floats carry 2, 4 and 8 bytes.
        case 0xF9: return skip_bytes(2);
        case 0xFA: return skip_bytes(4);
        case 0xFB: return skip_bytes(8);
        // Other simple values, 0xF8, and a break outside an indefinite item are refused.
        default: return fail(DmDecodeError::UnsupportedItem);
    }
}

p2p::Result<void> Reader::skip_item_body() {
    auto initial = next_byte();
    if (!initial) return initial.error();
    const std::uint8_t major = major_of(*initial);
    const std::uint8_t info = info_of(*initial);
    // Major 7 is handled before the reserved check because its info values name simple values and
    // floats.
    if (major == 7) return skip_simple(*initial);
    if (reserved_info(info)) return fail(DmDecodeError::TypeMismatch);

    if (info == 31) {
        // Integers and tags have no indefinite form.
        if (major <= 1 || major == 6) return fail(DmDecodeError::TypeMismatch);
        // Indefinite string, array or map: items until the break.
        for (;;) {
            auto done = take_break();
            if (!done) return done.error();
            if (*done) return {};
            // Each element is skipped as a whole item, so an indefinite map's keys and values are
            // consumed one by one until the break.
            if (auto r = skip_item(); !r) return r;
        }
    }

    auto argument = read_argument(info);
    if (!argument) return argument.error();
    switch (major) {
        case 0:
        case 1: return {};
        case 2:
        // Byte and text strings skip their length, which skip_bytes bounds by the input.
        case 3: return skip_bytes(*argument);
        case 4:
            for (std::uint64_t i = 0; i < *argument; ++i) {
                if (auto r = skip_item(); !r) return r;
            }
            return {};
        case 5:
            // A map's argument counts pairs, so each turn skips a key and then a value.
            for (std::uint64_t i = 0; i < *argument; ++i) {
                if (auto r = skip_item(); !r) return r;
                if (auto r = skip_item(); !r) return r;
            }
            return {};
        default: return skip_item();  // tag 6: the tagged item follows
    }
}

}  // namespace vorn::cbor
