// Text operations: full Unicode lower-casing through ICU, and UTF-8 validation and
// lossy decoding by maximal subparts (Unicode Table 3-7), written out by hand.
#include "core/text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <cstddef>
#include <vector>

namespace vorn {
namespace {

// Length of the well-formed sequence at `pos`, or the negated length of the maximal
// subpart to replace (at least 1) when the sequence there is ill-formed.
std::ptrdiff_t scan_sequence(std::span<const std::uint8_t> b, std::size_t pos) {
    const std::uint8_t lead = b[pos];
    if (lead < 0x80) return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;  // range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        if (lead == 0xE0) lo = 0xA0;        // no overlongs
        else if (lead == 0xED) hi = 0x9F;   // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;        // no overlongs
        else if (lead == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
    } else {
        return -1;  // 80..C1 and F5..FF never start a sequence
    }
    std::size_t got = 1;
    for (; got <= need; ++got) {
        if (pos + got >= b.size()) break;
        const std::uint8_t c = b[pos + got];
        const bool in_range = got == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
        if (!in_range) break;
    }
    if (got == need + 1) return static_cast<std::ptrdiff_t>(got);
    return -static_cast<std::ptrdiff_t>(got);
}

std::span<const std::uint8_t> as_bytes(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> b) {
    std::size_t pos = 0;
    while (pos < b.size()) {
        if (b[pos] < 0x80) { ++pos; continue; }
        const std::ptrdiff_t n = scan_sequence(b, pos);
        if (n < 0) return false;
        pos += static_cast<std::size_t>(n);
    }
    return true;
}

bool is_valid_utf8(std::string_view s) { return is_valid_utf8(as_bytes(s)); }

std::string utf8_lossy(std::span<const std::uint8_t> b) {
    static constexpr char kReplacement[] = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(b.size());
    std::size_t pos = 0;
    while (pos < b.size()) {
        // Runs of ASCII are copied in one go.
        std::size_t run = pos;
        while (run < b.size() && b[run] < 0x80) ++run;
        out.append(reinterpret_cast<const char*>(b.data() + pos), run - pos);
        pos = run;
        if (pos == b.size()) break;
        const std::ptrdiff_t n = scan_sequence(b, pos);
        if (n > 0) {
            out.append(reinterpret_cast<const char*>(b.data() + pos), static_cast<std::size_t>(n));
            pos += static_cast<std::size_t>(n);
        } else {
            out.append(kReplacement, 3);
            pos += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

std::string utf8_lossy(std::string_view s) { return utf8_lossy(as_bytes(s)); }

namespace {

// Lower-cases well-formed UTF-8 that fits ICU's 32-bit lengths.
std::string lower_with_icu(std::string_view utf8) {
    UErrorCode err = U_ZERO_ERROR;
    std::vector<UChar> wide(utf8.size() + 1);  // UTF-16 never needs more units than UTF-8 bytes
    int32_t wide_len = 0;
    u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, utf8.data(),
                         static_cast<int32_t>(utf8.size()), 0xFFFD, nullptr, &err);
    if (U_FAILURE(err)) return std::string(utf8);

    // The root locale ("") gives the default mapping: U+0130 to "i" + U+0307, final sigma by context.
    std::vector<UChar> lower(static_cast<std::size_t>(wide_len) + 16);
    int32_t lower_len = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        err = U_ZERO_ERROR;
        lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(), wide_len,
                                 "", &err);
        if (err != U_BUFFER_OVERFLOW_ERROR) break;
        lower.resize(static_cast<std::size_t>(lower_len) + 1);
    }
    if (U_FAILURE(err)) return std::string(utf8);

    std::string out(static_cast<std::size_t>(lower_len) * 3 + 1, '\0');
    int32_t out_len = 0;
    err = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len, &err);
    if (U_FAILURE(err)) return std::string(utf8);
    out.resize(static_cast<std::size_t>(out_len));
    return out;
}

}  // namespace

std::string to_lower_full(std::string_view utf8) {
    bool ascii = true;
    for (char c : utf8) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    if (ascii) {
        std::string out(utf8);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    const std::string valid = is_valid_utf8(utf8) ? std::string(utf8) : utf8_lossy(utf8);

    // ICU counts in int32_t; a text beyond that is lowered in pieces cut at character
    // boundaries (only a sigma right at a cut could then miss its context).
    constexpr std::size_t kPiece = std::size_t{1} << 26;
    std::string out;
    std::size_t pos = 0;
    while (pos < valid.size()) {
        std::size_t end = valid.size();
        if (end - pos > kPiece) {
            end = pos + kPiece;
            while ((static_cast<unsigned char>(valid[end]) & 0xC0) == 0x80) --end;
        }
        out += lower_with_icu(std::string_view(valid).substr(pos, end - pos));
        pos = end;
    }
    return out;
}

}  // namespace vorn
