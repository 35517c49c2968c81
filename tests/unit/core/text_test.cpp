// Lower-casing, UTF-8 validation and lossy decoding by maximal subparts.
#include "core/text.hpp"

#include <gtest/gtest.h>
#include <unicode/ustring.h>

#include <random>
#include <vector>

namespace vorn {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ToLowerFull, MapsByFullUnicodeRules) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"", ""},
        {"Alice", "alice"},
        {" Bob ", " bob "},                                      // blanks kept
        {"MiXeD-123_!", "mixed-123_!"},
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"},  // ΟΔΟΣ -> οδος, final ς
        {"\xCE\xA3", "\xCF\x83"},                                // lone Σ -> σ
        {"\xCE\xA3\xCE\x91\xCE\xA3 \xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82 \xCF\x83"},  // ΣΑΣ Σ -> σας σ
        {"\xCE\x91\xCE\xA3\xCE\x91", "\xCE\xB1\xCF\x83\xCE\xB1"},  // medial Σ -> σ
        {"\xCE\x91'\xCE\xA3", "\xCE\xB1'\xCF\x82"},              // case-ignorable apostrophe skipped
        {"\xC4\xB0", "i\xCC\x87"},                               // U+0130 -> i + U+0307
        {"\xC3\x84PFEL", "\xC3\xA4pfel"},                        // Äpfel
        {"STRA\xC3\x9F" "E", "stra\xC3\x9F" "e"},                // ß has no lower-case change
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},  // МИР
        {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},                // U+10400 -> U+10428 (outside the BMP)
        {"A\xFF" "B", "a\xEF\xBF\xBD" "b"},                      // ill-formed input repaired, not dropped
    };
    for (const Case& c : cases) EXPECT_EQ(to_lower_full(c.input), c.expected) << c.input;
}

TEST(ToLowerFull, KeepsEmbeddedNulAndLongText) {
    const std::string with_nul("A\0\xCE\xA3", 4);
    EXPECT_EQ(to_lower_full(with_nul), std::string("a\0\xCF\x83", 4));

    std::string long_text;
    for (int i = 0; i < 5000; ++i) long_text += "\xCE\x94Q";
    std::string expected;
    for (int i = 0; i < 5000; ++i) expected += "\xCE\xB4q";
    EXPECT_EQ(to_lower_full(long_text), expected);
}

TEST(Utf8Lossy, ReplacesMaximalSubparts) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF"},
        // The Unicode Standard's example for Table 3-8.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a" + r + r + r + "b" + r + "c" + r + r + "d"},
        {"\xE2\x82", r},                                 // truncated at the end
        {"\xF0\x9F\x98", r},
        {"\xF0\x9F\x98x", r + "x"},                      // truncated before ASCII
        {"\xC2", r},
        {"\xC0\xAF", r + r},                             // overlong two-byte lead
        {"\xC1\xBF", r + r},
        {"\xE0\x80\xAF", r + r + r},                     // overlong three-byte form
        {"\xE0\x9F\xBF", r + r + r},
        {"\xF0\x8F\xBF\xBF", r + r + r + r},             // overlong four-byte form
        {"\xED\xA0\x80", r + r + r},                     // surrogate U+D800
        {"\xED\xBF\xBF", r + r + r},
        {"\xED\x9F\xBF", "\xED\x9F\xBF"},                // U+D7FF is fine
        {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
        {"\xF5\x80", r + r},
        {"\xF8\x88\x80\x80\x80", r + r + r + r + r},
        {"\xFE\xFF", r + r},
        {"\x80\xBF", r + r},                             // lone continuation bytes
        {"\xE1\x80\xE1\x80\x80", r + "\xE1\x80\x80"},
        {std::string("\0a", 2), std::string("\0a", 2)},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(utf8_lossy(bytes_of(c.input)), c.expected);
        EXPECT_EQ(is_valid_utf8(bytes_of(c.input)), c.input == c.expected);
    }
}

// ICU converts with the same maximal-subpart practice; random byte strings rich in
// lead and continuation bytes must come out the same both ways.
TEST(Utf8Lossy, AgreesWithIcuOnRandomBytes) {
    std::mt19937 rng(20240601);
    const std::uint8_t interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC1,
                                        0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3,
                                        0xF4, 0xF5, 0xFF};
    for (int round = 0; round < 20000; ++round) {
        std::vector<std::uint8_t> input(rng() % 12);
        for (auto& b : input)
            b = rng() % 2 ? interesting[rng() % std::size(interesting)] : static_cast<std::uint8_t>(rng());

        std::vector<UChar> wide(input.size() + 1);
        int32_t wide_len = 0;
        UErrorCode err = U_ZERO_ERROR;
        u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len,
                             reinterpret_cast<const char*>(input.data()), static_cast<int32_t>(input.size()),
                             0xFFFD, nullptr, &err);
        ASSERT_TRUE(U_SUCCESS(err));
        std::string expected(static_cast<std::size_t>(wide_len) * 3 + 1, '\0');
        int32_t expected_len = 0;
        u_strToUTF8(expected.data(), static_cast<int32_t>(expected.size()), &expected_len, wide.data(), wide_len,
                    &err);
        ASSERT_TRUE(U_SUCCESS(err));
        expected.resize(static_cast<std::size_t>(expected_len));

        const std::string got = utf8_lossy(input);
        ASSERT_EQ(got, expected) << "round " << round;
        ASSERT_TRUE(is_valid_utf8(bytes_of(got)));
        const bool unchanged = got == std::string(input.begin(), input.end());
        ASSERT_EQ(is_valid_utf8(input), unchanged) << "round " << round;
    }
}

}  // namespace
}  // namespace vorn
