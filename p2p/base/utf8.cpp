/*
 * Checks UTF-8 one sequence at a time: the lead byte fixes the length, each continuation byte adds
 * six bits, and the decoded value is tested last.
 */
#include "p2p/base/utf8.hpp"

#include <cstddef>
#include <cstdint>

namespace p2p {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t extra;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        else if ((c & 0xe0) == 0xc0) { extra = 1; cp = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { extra = 2; cp = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { extra = 3; cp = c & 0x07; }
        else return false;
        // i + extra is the index of the last continuation byte, so a sequence cut off at the end
        // fails.
        if (i + extra >= s.size()) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3f);
        }
        const std::uint32_t min_for_length[] = {0, 0x80, 0x800, 0x10000};
        // A value below the least for its length is an overlong form, e.g. C0 80 decoding to 0.
        if (cp < min_for_length[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
        i += extra + 1;
    }
    return true;
}

}  // namespace p2p
