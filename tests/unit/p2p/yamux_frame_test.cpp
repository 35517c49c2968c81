// Yamux header codec: the byte layout, every field's range, and rejected input.
#include "p2p/yamux/frame.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "p2p/stream/stream_errors.hpp"

namespace {

using namespace p2p::yamux;

TEST(YamuxFrame, EncodesBigEndianFieldsAndDecodesThemBack) {
    struct Case {
        FrameHeader header;
        HeaderBytes bytes;
    };
    // Each case pins the 12-byte layout: version byte, type byte, 16-bit flags, 32-bit stream id,
    // 32-bit length, all big-endian. For example, the window_update case with SYN|ACK encodes as
    // type byte 1 and flag bytes 0,3.
    const std::vector<Case> cases = {
        {{FrameType::data, 0, 1, 5}, {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5}},
        {{FrameType::window_update, flag::kSyn | flag::kAck, 0x01020304, 0x00040000},
         {0, 1, 0, 3, 1, 2, 3, 4, 0, 4, 0, 0}},
        {{FrameType::ping, flag::kAck, 0, 0xDEADBEEF}, {0, 2, 0, 2, 0, 0, 0, 0, 0xDE, 0xAD, 0xBE, 0xEF}},
        {{FrameType::go_away, 0, 0, 2}, {0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
        {{FrameType::data, flag::kFin | flag::kRst, 0xFFFFFFFF, 0xFFFFFFFF},
         {0, 0, 0, 0x0C, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        // Unknown flag bits are carried, not rejected.
        {{FrameType::data, 0x8001, 2, 0}, {0, 0, 0x80, 0x01, 0, 0, 0, 2, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode_header(c.header), c.bytes);
        // A fixed-size span is used here because every case holds exactly kHeaderSize bytes.
        auto decoded = decode_header(std::span<const std::uint8_t, kHeaderSize>(c.bytes));
        // Asserting stops the loop, so the decoded value is never read after a failed decode.
        ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
        EXPECT_EQ(*decoded, c.header);
    }
}

TEST(YamuxFrame, RejectsUnknownVersionAndTypeAndShortInput) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        p2p::StreamError code;
    };
    // Version bytes 1 and 0xFF and type bytes 4 and 0xFF give protocol errors; 11 bytes or none
    // give unexpected_eof.
    const std::vector<Case> cases = {
        {{1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, p2p::StreamError::protocol},
        {{0xFF, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, p2p::StreamError::protocol},
        {{0, 4, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, p2p::StreamError::protocol},
        {{0, 0xFF, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, p2p::StreamError::protocol},
        {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, p2p::StreamError::unexpected_eof},
        {{}, p2p::StreamError::unexpected_eof},
    };
    for (const auto& c : cases) {
        // A dynamic span lets short and empty input reach decode_header, where the size check is
        // made at run time.
        auto decoded = decode_header(std::span<const std::uint8_t>(c.bytes));
        ASSERT_FALSE(decoded.ok());
        EXPECT_EQ(decoded.error().code(), c.code) << decoded.error().describe();
    }
}

}  // namespace
