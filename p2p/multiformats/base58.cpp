// Base58btc by repeated division: quadratic, fine for the short texts of ids.
#include "p2p/multiformats/base58.hpp"

#include <array>
#include <fmt/format.h>

namespace p2p {
namespace {

// A character's index is its digit value. Decoding depends on this through the reverse table.
constexpr std::string_view alphabet = "123456789ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz";

// Maps each byte to its digit value; every byte outside the alphabet, including all bytes of 0x80
// and above, stays -1.
constexpr std::array<std::int8_t, 256> make_reverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}
constexpr auto reverse = make_reverse();

}  // namespace

std::string base58_encode(std::span<const std::uint8_t> bytes) {
    // Leading zero bytes are counted apart because the big-number conversion below would drop
    // them; each one becomes a '1'.
    std::size_t zeros = 0;
    while (zeros < bytes.size() && bytes[zeros] == 0) ++zeros;

    // Base-58 digits, least significant first. log(256)/log(58) < 1.38.
    std::vector<std::uint8_t> digits;
    // For 32 bytes this reserves 45 digits, while 256^32 needs at most 44 base-58 digits.
    digits.reserve((bytes.size() - zeros) * 138 / 100 + 1);
    for (std::size_t i = zeros; i < bytes.size(); ++i) {
        // Each byte multiplies the number by 256 and adds itself. For bytes {0x01, 0x00}, the
        // first gives digits [1]. The second turns that 1 into carry 256, leaving digit 24 with
        // carry 4, which is pushed. Digits [24, 4] print as "5R", and 4*58+24 = 256.
        unsigned carry = bytes[i];
        for (auto& d : digits) {
            carry += static_cast<unsigned>(d) << 8;
            d = static_cast<std::uint8_t>(carry % 58);
            carry /= 58;
        }
        while (carry > 0) {
            digits.push_back(static_cast<std::uint8_t>(carry % 58));
            carry /= 58;
        }
    }

    std::string out(zeros, '1');
    out.reserve(zeros + digits.size());
    for (auto it = digits.rbegin(); it != digits.rend(); ++it) out.push_back(alphabet[*it]);
    return out;
}

Result<std::vector<std::uint8_t>> base58_decode(std::string_view text) {
    std::size_t ones = 0;
    while (ones < text.size() && text[ones] == '1') ++ones;

    // Base-256 bytes, least significant first.
    std::vector<std::uint8_t> bytes;
    // 733/1000 slightly exceeds log(58)/log(256), so the vector rarely reallocates.
    bytes.reserve((text.size() - ones) * 733 / 1000 + 1);
    for (std::size_t i = ones; i < text.size(); ++i) {
        // The cast to unsigned char keeps bytes of 0x80 and above from indexing with a negative
        // value.
        const std::int8_t value = reverse[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            // The position counts from the start of the text, leading '1's included.
            return fail(fmt::format("invalid base58 character at position {}", i));
        }
        unsigned carry = static_cast<unsigned>(value);
        for (auto& b : bytes) {
            carry += static_cast<unsigned>(b) * 58;
            b = static_cast<std::uint8_t>(carry & 0xff);
            carry >>= 8;
        }
        while (carry > 0) {
            bytes.push_back(static_cast<std::uint8_t>(carry & 0xff));
            carry >>= 8;
        }
    }

    // Each leading '1' comes back as a zero byte. "1" decodes to {0} and empty text to an empty
    // vector.
    std::vector<std::uint8_t> out(ones, 0);
    out.insert(out.end(), bytes.rbegin(), bytes.rend());
    return out;
}

}  // namespace p2p
