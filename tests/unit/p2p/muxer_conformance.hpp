// Behaviour every stream muxer must show, written against a small muxer-neutral
// interface so another muxer can run the same cases (after go-libp2p's muxer
// testsuite): echo, stress, many concurrent opens, write after close, reset, and
// what a closed connection still holds.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "p2p/stream/stream_errors.hpp"
#include "yamux_test_support.hpp"

namespace muxer_conformance {

using namespace yamux_test;
using StreamResult = p2p::Result<p2p::ByteStreamPtr>;

// What one side's muxer holds for its streams.
struct MuxerHoldings {
    std::size_t streams = 0;
    std::size_t accept_backlog = 0;
    std::size_t unread_bytes = 0;    // received, not read by a stream's owner
    std::size_t outgoing_bytes = 0;  // queued towards the peer
    bool closed = false;
};

// Two connected muxers, side 0 and side 1.
struct MuxerPair {
    std::function<asio::awaitable<StreamResult>(int side)> open;
    std::function<asio::awaitable<StreamResult>(int side)> accept;
    std::function<asio::awaitable<void>(int side)> close;
    std::function<MuxerHoldings(int side)> holdings;
};

// Reads everything the peer sends on `s` and sends it back, then half-closes.
inline asio::awaitable<void> echo(std::shared_ptr<p2p::ByteStream> s) {
    std::uint8_t buf[4096];
    for (;;) {
        auto n = co_await s->read_some(buf);
        CO_ASSERT_OK(n);
        if (*n == 0) break;
        CO_ASSERT_OK(co_await s->write_all(std::span(buf, *n)));
    }
    CO_ASSERT_OK(co_await s->close_write());
}

inline asio::awaitable<void> serve_echo(MuxerPair& m, int side, int count, TaskGroup& group) {
    for (int i = 0; i < count; ++i) {
        auto s = co_await m.accept(side);
        CO_ASSERT_OK(s);
        group.spawn(echo(std::shared_ptr<p2p::ByteStream>(std::move(*s))));
    }
}

// Sends `messages` of varying size on a new stream and checks the echo.
inline asio::awaitable<void> send_and_check(MuxerPair& m, int side, int messages, std::uint64_t seed) {
    auto s = co_await m.open(side);
    CO_ASSERT_OK(s);
    auto stream = std::shared_ptr<p2p::ByteStream>(std::move(*s));
    std::vector<std::uint8_t> sent;
    TaskGroup writer(stream->get_executor());
    writer.spawn([](std::shared_ptr<p2p::ByteStream> st, int count, std::uint64_t sd, std::vector<std::uint8_t>& log) -> asio::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            auto msg = random_bytes(1 + (sd * 31 + i * 977) % 5000, sd * 1000 + i);
            log.insert(log.end(), msg.begin(), msg.end());
            CO_ASSERT_OK(co_await st->write_all(msg));
        }
        CO_ASSERT_OK(co_await st->close_write());
    }(stream, messages, seed, sent));
    auto got = co_await p2p::read_to_end(*stream, 64 << 20);
    CO_ASSERT_OK(got);
    co_await writer.wait_all();
    EXPECT_EQ(got->size(), sent.size());
    EXPECT_TRUE(*got == sent) << "echo differs, seed " << seed;
}

inline asio::awaitable<void> simple_echo(MuxerPair& m) {
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn(serve_echo(m, 1, 1, group));
    co_await send_and_check(m, 0, 40, 1);
    co_await group.wait_all();
}

inline asio::awaitable<void> stress_both_ways(MuxerPair& m) {
    constexpr int streams = 20;
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    group.spawn(serve_echo(m, 0, streams, group));
    group.spawn(serve_echo(m, 1, streams, group));
    for (int i = 0; i < streams; ++i) {
        group.spawn(send_and_check(m, 0, 30, 100 + i));
        group.spawn(send_and_check(m, 1, 30, 200 + i));
    }
    co_await group.wait_all();
}

inline asio::awaitable<void> many_concurrent_opens(MuxerPair& m) {
    constexpr int streams = 200;
    auto ex = co_await asio::this_coro::executor;
    TaskGroup group(ex);
    int seen = 0;
    for (int side = 0; side < 2; ++side) {
        group.spawn([](MuxerPair& mp, int sd, int& count) -> asio::awaitable<void> {
            for (int i = 0; i < streams; ++i) {
                auto s = co_await mp.accept(sd);
                CO_ASSERT_OK(s);
                auto got = co_await p2p::read_to_end(**s, 10);
                CO_ASSERT_OK(got);
                EXPECT_EQ(std::string(got->begin(), got->end()), "x");
                ++count;
            }
        }(m, side, seen));
        for (int i = 0; i < streams; ++i) {
            group.spawn([](MuxerPair& mp, int sd) -> asio::awaitable<void> {
                auto s = co_await mp.open(sd);
                CO_ASSERT_OK(s);
                std::uint8_t x = 'x';
                CO_ASSERT_OK(co_await (*s)->write_all({&x, 1}));
                CO_ASSERT_OK(co_await (*s)->close_write());
                auto end = co_await p2p::read_to_end(**s, 10);  // the peer's FIN
                CO_ASSERT_OK(end);
            }(m, 1 - side));
        }
    }
    co_await group.wait_all();
    EXPECT_EQ(seen, 2 * streams);
}

inline asio::awaitable<void> write_after_close_fails(MuxerPair& m) {
    auto s = co_await m.open(0);
    CO_ASSERT_OK(s);
    auto in = co_await m.accept(1);
    CO_ASSERT_OK(in);
    co_await m.close(0);
    std::uint8_t x = 1;
    EXPECT_FALSE((co_await (*s)->write_all({&x, 1})).ok());
    EXPECT_FALSE((co_await m.open(0)).ok());
    // The peer's stream ends too rather than waiting for ever.
    auto r = co_await (*in)->read_some({&x, 1});
    EXPECT_TRUE(!r.ok() || *r == 0);
}

inline asio::awaitable<void> reset_fails_both_sides(MuxerPair& m) {
    auto s = co_await m.open(0);
    CO_ASSERT_OK(s);
    std::uint8_t x = 1;
    CO_ASSERT_OK(co_await (*s)->write_all({&x, 1}));
    auto in = co_await m.accept(1);
    CO_ASSERT_OK(in);
    CO_ASSERT_OK(co_await p2p::read_exact(**in, {&x, 1}));
    (*in)->reset();
    EXPECT_FALSE((co_await (*in)->read_some({&x, 1})).ok());
    EXPECT_FALSE((co_await (*in)->write_all({&x, 1})).ok());
    auto r = co_await (*s)->read_some({&x, 1});
    CO_ASSERT_TRUE(!r.ok());
    EXPECT_EQ(r.error().code(), p2p::StreamError::reset);
    // Other streams are untouched.
    co_await simple_echo(m);
}

// Streams left open with unread data both ways, some never accepted: once the
// connection is closed neither side holds any of them, nor their bytes, while
// their owners still keep the stream objects.
inline asio::awaitable<void> close_releases_buffers_of_open_streams(MuxerPair& m) {
    constexpr int kAccepted = 3;
    constexpr int kNotAccepted = 2;
    constexpr std::size_t kBytes = 10000;
    std::vector<p2p::ByteStreamPtr> kept;
    for (int i = 0; i < kAccepted + kNotAccepted; ++i) {
        auto s = co_await m.open(0);
        CO_ASSERT_OK(s);
        CO_ASSERT_OK(co_await (*s)->write_all(random_bytes(kBytes, 300 + i)));
        kept.push_back(std::move(*s));
    }
    for (int i = 0; i < kAccepted; ++i) {
        auto s = co_await m.accept(1);
        CO_ASSERT_OK(s);
        CO_ASSERT_OK(co_await (*s)->write_all(random_bytes(kBytes, 400 + i)));
        kept.push_back(std::move(*s));
    }
    // Let the bytes arrive (bounded: a few seconds at most).
    asio::steady_timer tick(co_await asio::this_coro::executor);
    for (int i = 0; i < 500; ++i) {
        if (m.holdings(0).unread_bytes >= kAccepted * kBytes &&
            m.holdings(1).unread_bytes >= (kAccepted + kNotAccepted) * kBytes)
            break;
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    CO_ASSERT_TRUE(m.holdings(1).unread_bytes >= (kAccepted + kNotAccepted) * kBytes);
    CO_ASSERT_TRUE(m.holdings(0).unread_bytes >= kAccepted * kBytes);
    EXPECT_EQ(m.holdings(1).accept_backlog, static_cast<std::size_t>(kNotAccepted));

    co_await m.close(0);
    for (int i = 0; i < 500 && !m.holdings(1).closed; ++i) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    for (int side = 0; side < 2; ++side) {
        SCOPED_TRACE(side);
        const auto held = m.holdings(side);
        EXPECT_TRUE(held.closed);
        EXPECT_EQ(held.streams, 0u);
        EXPECT_EQ(held.accept_backlog, 0u);
        EXPECT_EQ(held.unread_bytes, 0u);
        EXPECT_EQ(held.outgoing_bytes, 0u);
    }
    EXPECT_EQ(kept.size(), static_cast<std::size_t>(2 * kAccepted + kNotAccepted));
}

}  // namespace muxer_conformance
