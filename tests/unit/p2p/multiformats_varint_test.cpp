/*
 * Tests the unsigned varint codec. Each value is sent seven bits per byte, low bits first, with
 * the top bit set on every byte but the last. decode_varint reports ok with the value and the
 * bytes consumed, invalid for non-minimal or over-long input, and need_more when input ends
 * mid-value. read_varint wraps this and advances a span past each value it reads.
 */
#include "p2p/multiformats/varint.hpp"

#include <gtest/gtest.h>

#include "hex_helpers.hpp"

namespace {

using p2p::VarintStatus;
using test_hex::from_hex;
using test_hex::to_hex;

// Example: 300 has low seven bits 44 (0x2c), sent as 0xac with the continuation bit, then 300 >> 7
// = 2 as 0x02. The nine-byte maximum carries 63 bits.
TEST(Varint, EncodesAndDecodesBoundaryValues) {
    const struct {
        std::uint64_t value;
        const char* hex;
    } cases[] = {
        {0, "00"},
        {1, "01"},
        {127, "7f"},
        {128, "8001"},
        {255, "ff01"},
        {300, "ac02"},
        {16384, "808001"},
        {0x01a5, "a503"},
        {p2p::max_varint_value, "ffffffffffffffff7f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto bytes = p2p::encode_varint(c.value);
        EXPECT_EQ(to_hex(bytes), c.hex);
        EXPECT_EQ(p2p::varint_length(c.value), bytes.size());

        // Trailing bytes belong to whatever follows the varint.
        auto with_tail = bytes;
        with_tail.push_back(0xaa);
        const auto d = p2p::decode_varint(with_tail);
        EXPECT_EQ(d.status, VarintStatus::ok);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.consumed, bytes.size());
    }
}

// A zero last byte after a continuation means a shorter form exists. A ninth byte with the
// continuation bit set would need a tenth byte, so it is invalid rather than need_more.
TEST(Varint, RefusesNonMinimalAndOverlongEncodings) {
    const char* invalid[] = {
        "8000",                  // 0 in two bytes
        "ff00",                  // 127 with a zero continuation
        "808000",                // 0 in three bytes
        "ffffffffffffffff80",    // nine bytes, ninth still continues
        "ffffffffffffffff8001",  // ten bytes
        "80808080808080808001",
    };
    for (const char* hex : invalid) {
        SCOPED_TRACE(hex);
        EXPECT_EQ(p2p::decode_varint(from_hex(hex)).status, VarintStatus::invalid);
        auto bytes = from_hex(hex);
        std::span<const std::uint8_t> view(bytes);
        EXPECT_FALSE(p2p::read_varint(view).ok());
    }
}

TEST(Varint, ReportsNeedMoreForTruncatedInput) {
    // Empty input and bytes ending with the continuation bit set could still be completed. That
    // includes eight 0xff bytes, since the cap is nine.
    for (const char* hex : {"", "80", "ff", "ffffffffffffffff"}) {
        SCOPED_TRACE(hex);
        const auto bytes = from_hex(hex);
        EXPECT_EQ(p2p::decode_varint(bytes).status, VarintStatus::need_more);
        std::span<const std::uint8_t> view(bytes);
        auto r = p2p::read_varint(view);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().message(), "truncated varint");
    }
}

TEST(Varint, ReadAdvancesPastEachValue) {
    // Three values of one, two and two bytes fill all five bytes, so the span ends empty.
    const auto bytes = from_hex("7f8001a503");
    std::span<const std::uint8_t> view(bytes);
    EXPECT_EQ(*p2p::read_varint(view), 127u);
    EXPECT_EQ(*p2p::read_varint(view), 128u);
    EXPECT_EQ(*p2p::read_varint(view), 0x01a5u);
    EXPECT_TRUE(view.empty());
}

}  // namespace
