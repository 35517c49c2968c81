/*
 * Tests multistream-select framing (varint length, line, newline) and negotiation between
 * select_outbound on the dialing side and select_inbound on the listening side. Both sides run
 * over a TCP pair, or one side runs against a MemoryStream scripted with the peer's bytes. The
 * tests check that a protocol is agreed, that bytes written afterwards pass through unchanged, and
 * that each failure maps to a StreamError kind through its root cause. Each case uses a local
 * io_context, and the two sides run concurrently, joined with the awaitable && operator.
 */
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "p2p/multistream/message.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"
#include "tests/support/tcp_pair.hpp"

namespace {

namespace asio = boost::asio;
namespace ms = p2p::multistream;
using namespace asio::experimental::awaitable_operators;
using Bytes = std::vector<std::uint8_t>;
using p2p::StreamError;

// Success maps to an empty error_code and a failure to the code of its root cause, so tests
// compare kinds regardless of message text or wrapping.
std::error_code kind_of(const p2p::Result<std::string>& r) { return r ? std::error_code() : r.error().root_cause().code(); }

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(MultistreamMessage, DecodesAndRefusesBadFraming) {
    Bytes good;
    ms::append_message(good, "/yamux/1.0.0");
    // The prefix 13 counts the 12-character line plus its newline, and it fits in one varint byte.
    ASSERT_EQ(good[0], 13);
    auto step = ms::decode_message(good);
    ASSERT_TRUE(std::holds_alternative<ms::Decoded>(step));
    EXPECT_EQ(std::get<ms::Decoded>(step).line, "/yamux/1.0.0");
    EXPECT_EQ(std::get<ms::Decoded>(step).consumed, good.size());

    Bytes partial(good.begin(), good.end() - 3);
    // Without the last three bytes the decoder reports exactly the 3 still missing rather than
    // failing.
    ASSERT_TRUE(std::holds_alternative<ms::NeedMore>(ms::decode_message(partial)));
    EXPECT_EQ(std::get<ms::NeedMore>(ms::decode_message(partial)).missing, 3u);

    struct Case {
        Bytes input;
        ms::DecodeFailure failure;
    };
    Bytes long_line(2000, 'a');
    Bytes too_long;
    // A 1024-character line plus its newline is over the decoder's line limit.
    ms::append_message(too_long, std::string(1024, 'a'));
    // The cases are a body lacking its newline, a zero length that leaves no room for one, a
    // non-minimal two-byte zero, and two over-long lengths. The last is a bare prefix declaring
    // 2^22 - 1 bytes, so the length is refused before any body arrives.
    const Case cases[] = {
        {{0x03, 'a', 'b', 'c'}, ms::DecodeFailure::no_newline},
        {{0x00}, ms::DecodeFailure::bad_length},
        {{0x80, 0x00}, ms::DecodeFailure::bad_length},
        {too_long, ms::DecodeFailure::too_long},
        {{0xff, 0xff, 0xff, 0x01}, ms::DecodeFailure::too_long},
    };
    for (const auto& c : cases) {
        auto s = ms::decode_message(c.input);
        ASSERT_TRUE(std::holds_alternative<ms::DecodeFailure>(s));
        EXPECT_EQ(std::get<ms::DecodeFailure>(s), c.failure);
    }
}

TEST(MultistreamNegotiation, SettlesOnFirstCommonProtocolAndLeavesStreamIntact) {
    asio::io_context io;
    auto [a, b] = vorn_test::tcp_pair(io);
    auto dialer = [&]() -> asio::awaitable<std::string> {
        // The listener refuses the first proposal and accepts the second.
        std::vector<std::string> protos{"/unknown/1.0.0", "/echo/1.0.0"};
        auto chosen = co_await ms::select_outbound(*a, protos);
        if (!chosen) co_return "error: " + chosen.error().describe();
        Bytes payload = bytes("hello after negotiation");
        (void)co_await a->write_all(payload);
        co_return *chosen;
    };
    auto listener = [&]() -> asio::awaitable<std::string> {
        std::vector<std::string> supported{"/echo/1.0.0", "/other/1.0.0"};
        auto chosen = co_await ms::select_inbound(*b, supported);
        if (!chosen) co_return "error: " + chosen.error().describe();
        // 23 is the payload's length. Reading it intact shows negotiation consumed no bytes beyond
        // its own messages.
        Bytes got(23);
        auto r = co_await p2p::read_exact(*b, got);
        if (!r) co_return "read error";
        co_return *chosen + "|" + std::string(got.begin(), got.end());
    };
    // The && operator runs both coroutines concurrently and yields both results once each has
    // finished.
    auto [d, l] = vorn_test::run_bounded(io, [&]() -> asio::awaitable<std::tuple<std::string, std::string>> {
        co_return co_await (dialer() && listener());
    }());
    EXPECT_EQ(d, "/echo/1.0.0");
    EXPECT_EQ(l, "/echo/1.0.0|hello after negotiation");
}

TEST(MultistreamNegotiation, NoCommonProtocolFailsTheDialer) {
    asio::io_context io;
    auto [a, b] = vorn_test::tcp_pair(io);
    auto dialer = [&]() -> asio::awaitable<std::error_code> {
        std::vector<std::string> protos{"/a/1", "/b/1"};
        auto chosen = co_await ms::select_outbound(*a, protos);
        // Resetting ends the listener's wait for another proposal, so the join can complete.
        a->reset();
        co_return kind_of(chosen);
    };
    auto listener = [&]() -> asio::awaitable<bool> {
        std::vector<std::string> supported{"/c/1"};
        auto chosen = co_await ms::select_inbound(*b, supported);
        co_return chosen.ok();
    };
    auto [d, l] = vorn_test::run_bounded(io, [&]() -> asio::awaitable<std::tuple<std::error_code, bool>> {
        co_return co_await (dialer() && listener());
    }());
    EXPECT_EQ(d, StreamError::unsupported);
    EXPECT_FALSE(l);
}

// The dialer's failures say their kind in the code, whatever the text.
TEST(MultistreamNegotiation, DialerFailsByKind) {
    // Builds the listener's replies as one framed message per line; "na" is the refusal answer.
    auto script = [](std::initializer_list<std::string_view> lines) {
        Bytes out;
        for (auto line : lines) ms::append_message(out, line);
        return out;
    };
    struct Case {
        const char* name;
        std::vector<std::string> proposals;
        Bytes listener;
        StreamError kind;
    };
    // An empty proposal list fails as unsupported with no reply needed. An answer naming something
    // other than the proposal, or a wrong header, is a protocol error.
    const Case cases[] = {
        {"every proposal refused", {"/a/1", "/b/1"}, script({ms::kProtocolId, "na", "na"}), StreamError::unsupported},
        {"nothing to propose", {}, {}, StreamError::unsupported},
        {"answer names another protocol", {"/a/1"}, script({ms::kProtocolId, "/b/1"}), StreamError::protocol},
        {"wrong header", {"/a/1"}, script({"/multistream/2.0.0", "/a/1"}), StreamError::protocol},
        {"answer over the limit", {"/a/1"}, script({ms::kProtocolId, std::string(2000, 'a')}),
         StreamError::too_large},
        {"end before an answer", {"/a/1"}, script({ms::kProtocolId}), StreamError::unexpected_eof},
    };
    for (const auto& c : cases) {
        asio::io_context io;
        // MemoryStream serves the scripted bytes as the dialer's input, and each case gets a fresh
        // io_context.
        p2p::testing::MemoryStream listener(io.get_executor(), c.listener);
        auto got = vorn_test::run_coroutine(io, ms::select_outbound(listener, c.proposals));
        EXPECT_EQ(kind_of(got), c.kind) << c.name << ": " << (got ? *got : got.error().describe());
    }
}

// A listener fed raw bytes ends with an error, never hangs or crashes.
TEST(MultistreamNegotiation, ListenerRefusesMalformedInput) {
    auto header = [] {
        Bytes h;
        ms::append_message(h, ms::kProtocolId);
        return h;
    };
    Bytes many = header();
    // Forty refused proposals reach the listener's default proposal limit, so it stops with
    // unsupported rather than running out of input.
    for (int i = 0; i < 40; ++i) ms::append_message(many, "/nope/" + std::to_string(i));
    Bytes no_newline = header();
    // A length byte of 5 followed by five characters leaves no room for the newline.
    for (auto c : bytes("\x05/abcd")) no_newline.push_back(c);
    Bytes wrong_header;
    ms::append_message(wrong_header, "/multistream/2.0.0");
    Bytes long_len = header();
    // 0xff 0x7f declares 127 + 127*128 = 16383 bytes, which is over the line limit.
    long_len.insert(long_len.end(), {0xff, 0x7f});
    const std::pair<Bytes, StreamError> cases[] = {
        {many, StreamError::unsupported},       {no_newline, StreamError::protocol},
        {wrong_header, StreamError::protocol},  {long_len, StreamError::too_large},
        {header(), StreamError::unexpected_eof},
    };

    for (const auto& [input, kind] : cases) {
        asio::io_context io;
        auto [a, b] = vorn_test::tcp_pair(io);
        // Half-closing after the write lets the listener see end of input. With only the header
        // sent, that ends in unexpected_eof.
        auto feeder = [&]() -> asio::awaitable<void> {
            (void)co_await a->write_all(input);
            (void)co_await a->close_write();
        };
        auto listener = [&]() -> asio::awaitable<std::error_code> {
            std::vector<std::string> supported{"/yes/1"};
            auto chosen = co_await ms::select_inbound(*b, supported);
            co_return kind_of(chosen);
        };
        auto got = vorn_test::run_bounded(io, [&]() -> asio::awaitable<std::error_code> {
            co_return co_await (feeder() && listener());
        }());
        EXPECT_EQ(got, kind) << got.message();
    }
}

// The listener answers as many proposals as its config allows, then gives up.
TEST(MultistreamNegotiation, ListenerAnswersAtMostItsMaxProposals) {
    const std::size_t proposed = 40;
    Bytes dialer;
    ms::append_message(dialer, ms::kProtocolId);
    for (std::size_t i = 0; i < proposed; ++i) ms::append_message(dialer, "/nope/" + std::to_string(i));
    Bytes na;
    ms::append_message(na, ms::kNotAvailable);
    // The test runs once with a limit of 3 and once with the default, neither above the 40
    // proposals sent.
    for (std::size_t limit : {std::size_t{3}, ms::NegotiationConfig{}.max_proposals}) {
        SCOPED_TRACE(limit);
        asio::io_context io;
        p2p::testing::MemoryStream stream(io.get_executor(), dialer);
        std::vector<std::string> supported{"/yes/1"};
        auto got = vorn_test::run_coroutine(io, ms::select_inbound(stream, supported, ms::NegotiationConfig{limit}));
        EXPECT_EQ(kind_of(got), StreamError::unsupported);
        Bytes header;
        ms::append_message(header, ms::kProtocolId);
        const auto& written = stream.log()->written;
        // The written bytes are the echoed header plus one refusal per answered proposal. For
        // example, limit 3 gives the header and three refusals, so no proposal past the limit gets
        // an answer.
        ASSERT_EQ(written.size(), header.size() + limit * na.size());
    }
}

}  // namespace
