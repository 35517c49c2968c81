// Flow control between two sessions: a reader that does not read stalls the writer
// at the window, reading resumes it; the ACK backlog holds back new streams.
#include <gtest/gtest.h>

#include "yamux_test_support.hpp"

namespace {

using namespace yamux_test;
using p2p::yamux::StreamPtr;
using p2p::yamux::YamuxConfig;

// Opens a stream on the client and accepts it on the server.
asio::awaitable<void> open_and_accept(SessionPair& pair, StreamPtr& out, StreamPtr& in) {
    auto s = co_await pair.client.open_stream();
    CO_ASSERT_OK(s);
    out = std::move(*s);
    auto a = co_await pair.server.accept();
    CO_ASSERT_OK(a);
    in = std::move(*a);
}

// Opens and accepts a stream, running the sessions until both ends have it.
void open_streams(asio::io_context& io, SessionPair& pair, StreamPtr& out, StreamPtr& in) {
    asio::co_spawn(io, open_and_accept(pair, out, in), asio::detached);
    run_until_idle(io);
}

// Reads exactly `n` more bytes from `stream` onto the end of `sink`, running
// the sessions until nothing is left to do.
void read_more(asio::io_context& io, p2p::yamux::Stream& stream, std::vector<std::uint8_t>& sink, std::size_t n) {
    asio::co_spawn(io, [](p2p::yamux::Stream& s, std::vector<std::uint8_t>& sink, std::size_t n) -> asio::awaitable<void> {
        std::size_t old = sink.size();
        sink.resize(old + n);
        CO_ASSERT_OK(co_await p2p::read_exact(s, std::span(sink).subspan(old)));
    }(stream, sink, n), asio::detached);
    run_until_idle(io);
}

// Writes `total` bytes in 16 KiB pieces, counting what the stream has taken.
asio::awaitable<void> write_counted(p2p::yamux::Stream& stream, std::size_t total, std::size_t& taken, bool& done) {
    auto data = random_bytes(total, 7);
    for (std::size_t off = 0; off < total; off += 16 * 1024) {
        CO_ASSERT_OK(co_await stream.write_all(std::span(data).subspan(off, 16 * 1024)));
        taken += 16 * 1024;
    }
    done = true;
}

TEST(YamuxFlow, ReaderThatDoesNotReadStallsTheWriterUntilItReads) {
    asio::io_context io;
    auto pair = make_session_pair(io);
    constexpr std::size_t total = 1 << 20;
    constexpr std::size_t window = p2p::yamux::kDefaultWindow;
    StreamPtr out, in;
    open_streams(io, pair, out, in);
    ASSERT_TRUE(out && in);

    std::size_t taken = 0;
    bool done = false;
    asio::co_spawn(io, write_counted(*out, total, taken, done), asio::detached);
    run_until_idle(io);
    EXPECT_EQ(taken, window);  // exactly the window, then it waits
    EXPECT_FALSE(done);

    // Reading less than half the window grants nothing yet; reading half does.
    std::vector<std::uint8_t> got;
    auto read_some_bytes = [&](std::size_t n) { read_more(io, *in, got, n); };
    read_some_bytes(window / 2 - 1);
    EXPECT_EQ(taken, window);
    read_some_bytes(1);
    EXPECT_EQ(taken, window + window / 2);
    EXPECT_FALSE(done);

    read_some_bytes(total - got.size());
    EXPECT_TRUE(done);
    EXPECT_EQ(taken, total);
    EXPECT_TRUE(got == random_bytes(total, 7));
}

// The window grows for a reader that keeps pace even when the last burst is not
// all read when the update is due; one that falls behind (half a window unread,
// as above) does not grow it.
TEST(YamuxFlow, AReaderKeepingPaceGrowsTheWindowWithPartOfABurstUnread) {
    asio::io_context io;
    auto pair = make_session_pair(io);
    constexpr std::size_t window = p2p::yamux::kDefaultWindow;
    StreamPtr out, in;
    open_streams(io, pair, out, in);
    ASSERT_TRUE(out && in);

    std::size_t taken = 0;
    bool done = false;
    asio::co_spawn(io, write_counted(*out, 4 << 20, taken, done), asio::detached);
    run_until_idle(io);
    ASSERT_EQ(taken, window);

    // One read of three quarters of the window leaves a quarter unread.
    std::vector<std::uint8_t> got;
    read_more(io, *in, got, window * 3 / 4);
    // The credit read comes back together with a doubled window.
    EXPECT_EQ(taken, window + window * 3 / 4 + window);
    EXPECT_FALSE(done);
}

TEST(YamuxFlow, LargerInitialWindowIsOfferedOnOpenAndAccept) {
    asio::io_context io;
    YamuxConfig config;
    config.initial_window = 1 << 20;
    auto pair = make_session_pair(io, config);
    StreamPtr out, in, back_out, back_in;
    open_streams(io, pair, out, in);
    ASSERT_TRUE(out && in);

    // The opener announced 1 MiB with its SYN: the acceptor may send it all unread.
    std::size_t taken = 0;
    bool done = false;
    asio::co_spawn(io, write_counted(*in, 2 << 20, taken, done), asio::detached);
    run_until_idle(io);
    EXPECT_EQ(taken, std::size_t{1} << 20);
    // The acceptor announced its larger window when the stream was accepted.
    std::size_t taken_back = 0;
    bool done_back = false;
    asio::co_spawn(io, write_counted(*out, 2 << 20, taken_back, done_back), asio::detached);
    run_until_idle(io);
    EXPECT_EQ(taken_back, std::size_t{1} << 20);
}

TEST(YamuxFlow, ConnectionReceiveBudgetCapsTheExtraWindow) {
    asio::io_context io;
    YamuxConfig config;
    config.initial_window = 1 << 20;
    config.max_connection_receive_window = (1 << 20) + p2p::yamux::kDefaultWindow;
    auto pair = make_session_pair(io, config);
    std::vector<StreamPtr> outs, ins;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 2; ++i) {
            auto s = co_await pair.client.open_stream();
            CO_ASSERT_OK(s);
            outs.push_back(std::move(*s));
            auto a = co_await pair.server.accept();
            CO_ASSERT_OK(a);
            ins.push_back(std::move(*a));
        }
    }, asio::detached);
    run_until_idle(io);
    ASSERT_EQ(ins.size(), 2u);
    // The first stream took the whole budget; the second gets only the default.
    std::size_t taken[2] = {0, 0};
    bool done[2] = {false, false};
    for (int i = 0; i < 2; ++i) asio::co_spawn(io, write_counted(*ins[i], 2 << 20, taken[i], done[i]), asio::detached);
    run_until_idle(io);
    EXPECT_EQ(taken[0], std::size_t{1} << 20);
    EXPECT_EQ(taken[1], p2p::yamux::kDefaultWindow);
}

// Reads exactly `limit` bytes, each time all that is there (up to 256 KiB).
asio::awaitable<void> read_up_to(p2p::yamux::Stream& stream, std::size_t limit, std::size_t& got) {
    std::vector<std::uint8_t> buffer(256 * 1024);
    while (got < limit) {
        auto n = co_await stream.read_some(std::span(buffer).first(std::min(buffer.size(), limit - got)));
        if (!n || *n == 0) break;
        got += *n;
    }
}

TEST(YamuxFlow, WindowGrowsForAReaderThatKeepsUpWithinItsBounds) {
    constexpr std::size_t window = p2p::yamux::kDefaultWindow;
    struct Case {
        const char* name;
        std::size_t max_stream_window;
        std::size_t connection_budget;
        std::size_t cap;  // the most the writer may send unread once grown
    };
    const Case cases[] = {
        {"stream bound", 1 << 20, std::size_t{1} << 30, 1 << 20},
        {"connection budget", 4 << 20, 3 * window, 3 * window},
        {"no growth allowed", window, std::size_t{1} << 30, window},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        YamuxConfig config;
        config.max_stream_receive_window = c.max_stream_window;
        config.max_connection_receive_window = c.connection_budget;
        auto pair = make_session_pair(io, config);
        StreamPtr out, in;
        open_streams(io, pair, out, in);
        ASSERT_TRUE(out && in);

        // A reader that keeps up lets the writer use up the window again and again.
        constexpr std::size_t first = 8 << 20;
        std::size_t taken = 0, got = 0;
        bool done = false;
        asio::co_spawn(io, read_up_to(*in, first, got), asio::detached);
        asio::co_spawn(io, write_counted(*out, first, taken, done), asio::detached);
        run_until_idle(io);
        ASSERT_TRUE(done);
        ASSERT_EQ(got, first);

        // Once the reader stops, what the writer may send unread is the grown
        // window, never more than its bounds.
        std::size_t more = 0;
        bool more_done = false;
        asio::co_spawn(io, write_counted(*out, 8 << 20, more, more_done), asio::detached);
        run_until_idle(io);
        EXPECT_LE(more, c.cap);
        if (c.cap > window) {
            EXPECT_GT(more, window);
        }
        EXPECT_FALSE(more_done);
    }
}

TEST(YamuxFlow, OpenWaitsWhileTooManyStreamsAreUnacknowledged) {
    asio::io_context io;
    YamuxConfig config;
    config.max_ack_backlog = 3;
    auto pair = make_session_pair(io, config);
    std::vector<StreamPtr> outs;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 4; ++i) {
            auto s = co_await pair.client.open_stream();
            CO_ASSERT_OK(s);
            outs.push_back(std::move(*s));
        }
    }, asio::detached);
    run_until_idle(io);
    EXPECT_EQ(outs.size(), 3u);  // the acceptor has not answered any of them

    // The first frame the acceptor sends on a stream carries the ACK.
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto in = co_await pair.server.accept();
        CO_ASSERT_OK(in);
        std::uint8_t byte = 1;
        CO_ASSERT_OK(co_await (*in)->write_all({&byte, 1}));
    }, asio::detached);
    run_until_idle(io);
    EXPECT_EQ(outs.size(), 4u);
}

}  // namespace
