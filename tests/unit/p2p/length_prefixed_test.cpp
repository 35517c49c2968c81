// The shared length-prefixed frame codec: the same table of inputs through the
// buffer scan and the stream reader, and the writer's limit.
#include "p2p/stream/length_prefixed.hpp"

#include <gtest/gtest.h>

#include "p2p/multiformats/varint.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Every codec call in these tests gets this limit, and the table's boundary rows are built around
// it (kMax, kMax + 1).
constexpr std::size_t kMax = 16 * 1024;

// Builds a varint prefix that declares `length`, then appends `body_bytes` filler bytes, so a
// prefix can promise more than follows: frame_of(kMax, 0) is only the prefix of 16384.
Bytes frame_of(std::size_t length, std::size_t body_bytes) {
    Bytes out = p2p::encode_varint(length);
    out.resize(out.size() + body_bytes, 0x5a);
    return out;
}

// `a` is taken by value, so the caller's buffer is left untouched and the joined copy is returned.
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// One row feeds both the buffer scan test and the stream reader test.
struct Case {
    const char* name;
    Bytes input;
    // Scan of the buffer: a frame of `body` bytes, none yet, or an error code.
    std::optional<std::size_t> scan_body;
    // When set, the scan must fail with this code, `scan_body` is not consulted, and the reader
    // must fail with the same code.
    std::optional<p2p::StreamError> error;
    // The stream reader on the same input followed by the end of the stream;
    // none for the same error as the scan.
    std::optional<p2p::StreamError> read_error;
};

// The scan and the reader part ways on incomplete input. "truncated body" {0x03, 0x01, 0x02}
// declares 3 bytes but carries 2, so the scan succeeds with no frame yet, while the reader meets
// the end of the stream and reports unexpected_eof. "runaway varint" is refused as too_large
// rather than left waiting for more bytes.
std::vector<Case> cases() {
    using E = p2p::StreamError;
    return {
        {"empty", {}, std::nullopt, std::nullopt, std::nullopt},
        {"zero-length frame", {0x00}, 0, std::nullopt, std::nullopt},
        {"small frame and the next one's start", {0x02, 0x01, 0x02, 0x05}, 2, std::nullopt, std::nullopt},
        {"exactly the limit", frame_of(kMax, kMax), kMax, std::nullopt, std::nullopt},
        {"one byte over the limit, body not sent", frame_of(kMax + 1, 0), std::nullopt, E::too_large, std::nullopt},
        {"exactly the limit, body not yet there", frame_of(kMax, 0), std::nullopt, std::nullopt, E::unexpected_eof},
        {"far over the limit", frame_of(std::size_t{1} << 40, 0), std::nullopt, E::too_large, std::nullopt},
        {"truncated prefix", {0x80}, std::nullopt, std::nullopt, E::unexpected_eof},
        {"truncated body", {0x03, 0x01, 0x02}, std::nullopt, std::nullopt, E::unexpected_eof},
        {"non-minimal varint", {0x81, 0x00}, std::nullopt, E::protocol, std::nullopt},
        {"non-minimal varint within the limit's length", {0x80, 0x80, 0x00}, std::nullopt, E::protocol, std::nullopt},
        {"runaway varint", Bytes(9, 0x80), std::nullopt, E::too_large, std::nullopt},
    };
}

// A successful scan holds an optional frame. No frame means more bytes are needed. A frame's
// `consumed` must be the prefix length plus the body: for {0x02, 0x01, 0x02, 0x05} that is 1 + 2 =
// 3, which leaves 0x05 for the next frame.
TEST(LengthPrefixed, ScanTellsFramesMissingBytesAndErrorsApart) {
    for (const auto& c : cases()) {
        auto scanned = p2p::scan_length_prefixed(c.input, kMax);
        if (c.error) {
            ASSERT_FALSE(scanned.ok()) << c.name;
            EXPECT_EQ(scanned.error().code(), *c.error) << c.name << ": " << scanned.error().describe();
            continue;
        }
        ASSERT_TRUE(scanned.ok()) << c.name << ": " << scanned.error().describe();
        ASSERT_EQ(scanned->has_value(), c.scan_body.has_value()) << c.name;
        // No frame yet, so there is no body or `consumed` to check.
        if (!*scanned) continue;
        EXPECT_EQ((*scanned)->body.size(), *c.scan_body) << c.name;
        EXPECT_EQ((*scanned)->consumed, p2p::varint_length(*c.scan_body) + *c.scan_body) << c.name;
    }
}

TEST(LengthPrefixed, StreamReaderAgreesWithTheScanAndLeavesTheRestUnread) {
    for (const auto& c : cases()) {
        boost::asio::io_context io;
        // The next frame follows, so a reader that takes too much is seen.
        Bytes next{0x01, 0x77};
        // A case holding a whole frame is cut to exactly that frame and followed by {0x01, 0x77}.
        // A reader that took too much would then fail the second read.
        bool whole = c.scan_body.has_value();
        auto input = whole ? concat(Bytes(c.input.begin(), c.input.begin() + static_cast<std::ptrdiff_t>(
                                                               p2p::varint_length(*c.scan_body) + *c.scan_body)),
                                    next)
                           : c.input;
        p2p::testing::MemoryStream stream(io.get_executor(), input, 5);
        auto read = vorn_test::run_coroutine(io, p2p::read_length_prefixed(stream, kMax));
        // The reader is held to `read_error` only when the scan itself expects no error.
        auto expected_error = c.error ? c.error : c.read_error;
        if (expected_error) {
            ASSERT_FALSE(read.ok()) << c.name;
            EXPECT_EQ(read.error().code(), *expected_error) << c.name << ": " << read.error().describe();
            continue;
        }
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().describe();
        // A successful read with no frame is allowed only when the stream ends cleanly before any
        // byte of a frame.
        ASSERT_EQ(read->has_value(), whole) << c.name << " (none: a clean end before any frame)";
        if (!whole) continue;
        EXPECT_EQ((*read)->size(), *c.scan_body) << c.name;
        // The same stream is read again and must yield exactly the one-byte body 0x77.
        auto second = vorn_test::run_coroutine(io, p2p::read_length_prefixed(stream, kMax));
        ASSERT_TRUE(second.ok() && *second) << c.name;
        EXPECT_EQ(**second, Bytes{0x77}) << c.name;
    }
}

TEST(LengthPrefixed, WriterRefusesBodiesOverTheLimitAndFramesTheRest) {
    struct WriteCase {
        std::size_t size;
        bool written;
    };
    // Zero and kMax bytes are framed and written. kMax + 1 must be refused with too_large, and
    // nothing may reach the stream.
    for (const auto& c : {WriteCase{0, true}, WriteCase{kMax, true}, WriteCase{kMax + 1, false}}) {
        boost::asio::io_context io;
        p2p::testing::MemoryStream stream(io.get_executor(), {});
        Bytes body(c.size, 0x33);
        auto written = vorn_test::run_coroutine(io, p2p::write_length_prefixed(stream, body, kMax));
        EXPECT_EQ(written.ok(), c.written) << c.size;
        if (!written) {
            EXPECT_EQ(written.error().code(), p2p::StreamError::too_large);
            EXPECT_TRUE(stream.log()->written.empty());
            continue;
        }
        Bytes expected;
        // The written bytes must equal what append_length_prefixed builds, and that must be the
        // varint of the size followed by the body.
        p2p::append_length_prefixed(expected, body);
        EXPECT_EQ(stream.log()->written, expected) << c.size;
        EXPECT_EQ(expected, concat(p2p::encode_varint(c.size), body)) << c.size;
    }
}

}  // namespace
