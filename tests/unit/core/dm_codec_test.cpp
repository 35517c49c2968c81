/*
 * Tests DmCodec on in-memory streams: it writes requests and responses, reads them back, enforces
 * the read limit for each direction, and reports decode failures by kind. Each test runs the
 * codec's coroutines to completion on its own io_context through run_coroutine. Expected wire
 * bytes come from encode_dm_request and encode_dm_response, so the codec is checked against the
 * record encoder and not against fixed bytes. A read takes in at most the limit for its direction,
 * so a record longer than that fails as a cut record.
 */
#include "core/network/dm_codec.hpp"

#include <gtest/gtest.h>

#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

using vorn::DmCodec;
using vorn::StreamFailureKind;

// The payload mixes values below 24 with 0x18 and 0xFF, so both the one-byte and the two-byte
// element forms are used.
vorn::DmRequest sample_request() {
    return vorn::DmRequest{"12D3KooWsender", {1, 2, 0x18, 0xFF}, 1'700'000'000'000, {}, "dm"};
}

// Reference encoding for comparisons. EXPECT rather than ASSERT lets a failed encode still return
// whatever it appended.
std::vector<std::uint8_t> encoded(const vorn::DmRequest& r) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(vorn::encode_dm_request(r, out));
    return out;
}
std::vector<std::uint8_t> encoded(const vorn::DmResponse& r) {
    std::vector<std::uint8_t> out;
    EXPECT_TRUE(vorn::encode_dm_response(r, out));
    return out;
}

TEST(DmCodec, WritesTheWholeEncodingAndReadsItBack) {
    boost::asio::io_context io;
    DmCodec codec;
    p2p::testing::MemoryStream out(io.get_executor(), {});
    ASSERT_TRUE(vorn_test::run_coroutine(io, codec.write_request("/p", out, sample_request())));
    // The stream holds exactly the record's encoding, with no length prefix or other framing
    // around it.
    EXPECT_EQ(out.log()->written, encoded(sample_request()));

    p2p::testing::MemoryStream in(io.get_executor(), out.log()->written, 3);
    auto request = vorn_test::run_coroutine(io, codec.read_request("/p", in));
    ASSERT_TRUE(request) << request.error().describe();
    EXPECT_EQ(*request, sample_request());

    // accepted true, empty payload, empty content type, status 200.
    vorn::DmResponse response{true, {}, "", 200};
    p2p::testing::MemoryStream out2(io.get_executor(), {});
    ASSERT_TRUE(vorn_test::run_coroutine(io, codec.write_response("/p", out2, response)));
    p2p::testing::MemoryStream in2(io.get_executor(), out2.log()->written);
    auto read = vorn_test::run_coroutine(io, codec.read_response("/p", in2));
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, response);
}

// Sets the request limit to the sample's size plus 10 bytes and the response limit to 64, so both
// pass and fail cases fit in a few hundred bytes.
TEST(DmCodec, ReadsAtMostTheLimitAndFailsOnARecordCutByIt) {
    boost::asio::io_context io;
    DmCodec codec;
    auto small = encoded(sample_request());
    codec.request_limit = small.size() + 10;
    codec.response_limit = 64;

    // A record complete within the limit decodes; what follows it is ignored.
    auto padded = small;
    // Adds bytes past the record up to 200 in all, beyond the limit; the read still succeeds
    // because the record ends within the limit.
    padded.resize(200, 0xEE);
    p2p::testing::MemoryStream in(io.get_executor(), padded, 1000);
    auto ok = vorn_test::run_coroutine(io, codec.read_request("/p", in));
    ASSERT_TRUE(ok) << ok.error().describe();

    vorn::DmRequest big = sample_request();
    // 200 elements of value 1 take one byte each, so the encoding is over 200 bytes and far past
    // the limit; the reader sees a cut record.
    big.payload.assign(200, 1);
    p2p::testing::MemoryStream cut(io.get_executor(), encoded(big), 1000);
    auto r = vorn_test::run_coroutine(io, codec.read_request("/p", cut));
    ASSERT_FALSE(r);
    EXPECT_EQ(vorn::stream_failure_kind(r.error()), StreamFailureKind::UnexpectedEof);

    // 100 payload bytes cannot fit in the 64-byte response limit, so the response read also ends
    // in UnexpectedEof.
    vorn::DmResponse big_response{true, std::vector<std::uint8_t>(100, 2), "text/plain", 200};
    p2p::testing::MemoryStream cut2(io.get_executor(), encoded(big_response), 1000);
    auto r2 = vorn_test::run_coroutine(io, codec.read_response("/p", cut2));
    ASSERT_FALSE(r2);
    EXPECT_EQ(vorn::stream_failure_kind(r2.error()), StreamFailureKind::UnexpectedEof);
}

// 1 MiB = 1,048,576 bytes for requests and 10 MiB = 10,485,760 for responses.
TEST(DmCodec, DefaultLimitsAreOneAndTenMebibytes) {
    DmCodec codec;
    EXPECT_EQ(codec.request_limit, 1'048'576u);
    EXPECT_EQ(codec.response_limit, 10'485'760u);

    // A request whose encoding is just over 1 MiB is not read whole: it fails.
    boost::asio::io_context io;
    vorn::DmRequest big = sample_request();
    // 1,048,576 one-byte elements already fill the limit, and the map head and the other fields
    // push the encoding over it.
    big.payload.assign(1'048'576, 1);
    p2p::testing::MemoryStream in(io.get_executor(), encoded(big), 1 << 16);
    auto r = vorn_test::run_coroutine(io, codec.read_request("/p", in));
    ASSERT_FALSE(r);
    EXPECT_EQ(vorn::stream_failure_kind(r.error()), StreamFailureKind::UnexpectedEof);
}

// The codec passes on the record decoder's error kinds unchanged: empty input is a cut record, an
// empty map lacks fields, a top-level integer is not a map, and an unknown simple value is
// unsupported.
TEST(DmCodec, DecodeErrorsKeepTheirKinds) {
    boost::asio::io_context io;
    DmCodec codec;
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        StreamFailureKind kind;
    };
    const Case cases[] = {
        {"empty stream", {}, StreamFailureKind::UnexpectedEof},
        {"missing field", {0xA0}, StreamFailureKind::Other},
        {"not a map", {0x01}, StreamFailureKind::InvalidData},
        {"unsupported item", {0xA1, 0x61, 'z', 0xF8, 0x20}, StreamFailureKind::Unsupported},
    };
    for (const auto& c : cases) {
        p2p::testing::MemoryStream in(io.get_executor(), c.bytes);
        auto r = vorn_test::run_coroutine(io, codec.read_request("/p", in));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(vorn::stream_failure_kind(r.error()), c.kind) << c.name;
    }
    // An empty map read as a response names "accepted", the response's only required field, as
    // missing.
    p2p::testing::MemoryStream in(io.get_executor(), {0xA0});
    auto r = vorn_test::run_coroutine(io, codec.read_response("/p", in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "missing field `accepted`");
}

}  // namespace
