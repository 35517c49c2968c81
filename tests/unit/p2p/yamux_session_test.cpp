// Session behaviour between two of our own sessions over a memory pipe.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "p2p/stream/stream_errors.hpp"
#include "yamux_test_support.hpp"

namespace {

using namespace yamux_test;
using p2p::StreamError;
using p2p::yamux::Session;
using p2p::yamux::StreamPtr;
using p2p::yamux::YamuxConfig;

// The span borrows the string's storage without copying, so the string must outlive its use. Every
// call here builds the string inside a co_await expression, and the temporary lives until that
// statement has finished.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Copies the bytes into a string, so EXPECT_EQ compares against a literal and prints readable text
// when it fails.
std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

// What became of a session's inner stream: reset, and (through a weak_ptr to
// `alive`) destroyed.
struct InnerProbe {
    // Set only by ProbedStream::reset, before the call reaches the inner stream. The last test
    // reads it through the weak_ptr to learn whether the session reset its connection.
    bool reset = false;
};

class ProbedStream final : public p2p::ByteStream {
public:
    ProbedStream(p2p::ByteStreamPtr inner, std::shared_ptr<InnerProbe> probe)
        : inner_(std::move(inner)), probe_(std::move(probe)) {}
    asio::awaitable<p2p::Result<std::size_t>> read_some(std::span<std::uint8_t> b) override { return inner_->read_some(b); }
    asio::awaitable<p2p::Result<void>> write_all(std::span<const std::uint8_t> d) override { return inner_->write_all(d); }
    asio::awaitable<p2p::Result<void>> close_write() override { return inner_->close_write(); }
    // Records the reset first, then forwards it. Every other member passes straight through, so
    // the session sees the inner stream's behaviour unchanged.
    void reset() override {
        probe_->reset = true;
        inner_->reset();
    }
    asio::any_io_executor get_executor() override { return inner_->get_executor(); }

private:
    p2p::ByteStreamPtr inner_;
    // In the last test this shared_ptr is the probe's only owner, so the weak_ptr there expires
    // exactly when the session has destroyed this wrapper.
    std::shared_ptr<InnerProbe> probe_;
};

// Opener writes a request and half-closes; acceptor reads it to the end and answers.
asio::awaitable<void> request_response(Session& opener, Session& acceptor, bool expect_odd_id) {
    // The whole request and its FIN are written before the acceptor calls accept. The session must
    // therefore queue the new stream together with its buffered data and end of stream.
    auto out = co_await opener.open_stream();
    CO_ASSERT_OK(out);
    // A client-role opener must get an odd id and a server-role opener an even one. The acceptor
    // then sees the same id as the opener.
    EXPECT_EQ((*out)->id() % 2 == 1, expect_odd_id);
    CO_ASSERT_OK(co_await (*out)->write_all(bytes_of("ping?")));
    CO_ASSERT_OK(co_await (*out)->close_write());

    auto in = co_await acceptor.accept();
    CO_ASSERT_OK(in);
    EXPECT_EQ((*in)->id(), (*out)->id());
    // Returns once the opener's FIN has been read. "ping?" is 5 bytes, far under the 1024 limit.
    auto request = co_await p2p::read_to_end(**in, 1024);
    CO_ASSERT_OK(request);
    EXPECT_EQ(text_of(*request), "ping?");
    CO_ASSERT_OK(co_await (*in)->write_all(bytes_of("pong!")));
    CO_ASSERT_OK(co_await (*in)->close_write());

    auto response = co_await p2p::read_to_end(**out, 1024);
    CO_ASSERT_OK(response);
    EXPECT_EQ(text_of(*response), "pong!");
    // Both halves closed: neither side counts the stream any more.
    EXPECT_EQ(opener.num_streams(), 0u);
    // Both `out` and `in` are still held here. The count therefore tracks streams with an open
    // half, not live handles.
    EXPECT_EQ(acceptor.num_streams(), 0u);
}

// The client opens twice and the server once, so each role is checked as opener and as acceptor,
// with its id parity.
TEST(YamuxSession, OpensAndAcceptsStreamsInBothDirections) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        co_await request_response(pair.client, pair.server, true);
        co_await request_response(pair.server, pair.client, false);
        co_await request_response(pair.client, pair.server, true);
    }());
}

TEST(YamuxSession, ManyConcurrentStreamsCarryExactBytesBothWays) {
    constexpr int streams = 50;
    // 50 streams of 1 MiB in each direction, 100 MiB in all, so flow-control windows are used up
    // and refilled many times.
    constexpr std::size_t size = 1 << 20;
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        TaskGroup group(io.get_executor());
        // Each side writes its own random payload and checks the other's, reading
        // and writing at the same time so that windows cannot deadlock.
        auto serve = [&group](StreamPtr stream, std::uint32_t write_seed, std::uint32_t read_seed) {
            // Both tasks hold the shared_ptr, so the stream is destroyed only after the writer and
            // the reader have both ended.
            auto shared = std::shared_ptr<p2p::yamux::Stream>(std::move(stream));
            group.spawn([](std::shared_ptr<p2p::yamux::Stream> s, std::uint32_t seed) -> asio::awaitable<void> {
                auto data = random_bytes(size, seed);
                CO_ASSERT_OK(co_await s->write_all(data));
                CO_ASSERT_OK(co_await s->close_write());
            }(shared, write_seed));
            group.spawn([](std::shared_ptr<p2p::yamux::Stream> s, std::uint32_t seed) -> asio::awaitable<void> {
                std::vector<std::uint8_t> got(size);
                CO_ASSERT_OK(co_await p2p::read_exact(*s, got));
                std::uint8_t extra;
                // After exactly `size` bytes, one more read must return 0, the end of stream. This
                // proves the peer sent no extra bytes.
                auto end = co_await s->read_some({&extra, 1});
                CO_ASSERT_OK(end);
                EXPECT_EQ(*end, 0u);
                EXPECT_TRUE(got == random_bytes(size, seed)) << "stream " << s->id() << " corrupted";
            }(shared, read_seed));
        };
        // The client opens all 50 streams and starts writing before the server accepts any. Data
        // for streams not yet accepted must be buffered or held back by the window.
        for (int i = 0; i < streams; ++i) {
            auto s = co_await pair.client.open_stream();
            CO_ASSERT_OK(s);
            std::uint32_t id = (*s)->id();
            // Seeds pair up across the two sides. For stream 3, the client writes with seed 3 and
            // expects seed 100003, and the server below writes 100003 and expects 3.
            serve(std::move(*s), id, 100000 + id);
        }
        for (int i = 0; i < streams; ++i) {
            auto s = co_await pair.server.accept();
            CO_ASSERT_OK(s);
            std::uint32_t id = (*s)->id();
            serve(std::move(*s), 100000 + id, id);
        }
        co_await group.wait_all();
        EXPECT_EQ(pair.client.num_streams(), 0u);
        EXPECT_EQ(pair.server.num_streams(), 0u);
        // Closing every stream leaves the session itself open.
        EXPECT_FALSE(pair.client.is_closed());
    }());
}

TEST(YamuxSession, HalfCloseKeepsTheOtherDirectionOpen) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        auto a = co_await pair.client.open_stream();
        CO_ASSERT_OK(a);
        CO_ASSERT_OK(co_await (*a)->write_all(bytes_of("first")));
        CO_ASSERT_OK(co_await (*a)->close_write());
        // A write after the own FIN fails with closed, not with reset.
        EXPECT_EQ((co_await (*a)->write_all(bytes_of("x"))).error().code(), StreamError::closed);
        CO_ASSERT_OK(co_await (*a)->close_write());  // a second close is harmless

        auto b = co_await pair.server.accept();
        CO_ASSERT_OK(b);
        auto got = co_await p2p::read_to_end(**b, 100);
        CO_ASSERT_OK(got);
        EXPECT_EQ(text_of(*got), "first");
        // Reading after the remote FIN keeps returning 0.
        std::uint8_t byte;
        auto again = co_await (*b)->read_some({&byte, 1});
        CO_ASSERT_OK(again);
        EXPECT_EQ(*again, 0u);
        // After the opener's FIN the server still counts the stream, because its own write half is
        // open.
        EXPECT_EQ(pair.server.num_streams(), 1u);

        // The half that is still open carries data back after the opener's FIN.
        CO_ASSERT_OK(co_await (*b)->write_all(bytes_of("second")));
        std::uint8_t buf[6];
        CO_ASSERT_OK(co_await p2p::read_exact(**a, buf));
        EXPECT_EQ(std::string(buf, buf + 6), "second");
        CO_ASSERT_OK(co_await (*b)->close_write());
        // Once the server's FIN arrives, the opener reads 0. With both halves closed, both counts
        // drop to zero.
        auto end = co_await (*a)->read_some(buf);
        CO_ASSERT_OK(end);
        EXPECT_EQ(*end, 0u);
        EXPECT_EQ(pair.server.num_streams(), 0u);
        EXPECT_EQ(pair.client.num_streams(), 0u);
    }());
}

TEST(YamuxSession, ResetIsSeenByTheOtherSide) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        auto a = co_await pair.client.open_stream();
        CO_ASSERT_OK(a);
        CO_ASSERT_OK(co_await (*a)->write_all(bytes_of("partial")));
        auto b = co_await pair.server.accept();
        CO_ASSERT_OK(b);
        std::uint8_t buf[7];
        // Drains the 7 bytes of "partial" so that the spawned read below really waits.
        CO_ASSERT_OK(co_await p2p::read_exact(**b, buf));

        // A read already waiting when the RST arrives fails with reset.
        TaskGroup group(io.get_executor());
        // Takes the stream by reference. This is fine because wait_all is awaited before `b`
        // leaves scope.
        group.spawn([](p2p::yamux::Stream& s) -> asio::awaitable<void> {
            std::uint8_t byte;
            auto r = co_await s.read_some({&byte, 1});
            CO_ASSERT_TRUE(!r);
            EXPECT_EQ(r.error().code(), StreamError::reset);
        }(**b));
        (*a)->reset();
        // Resetting drops the stream from the local count at once, without waiting for the peer.
        EXPECT_EQ(pair.client.num_streams(), 0u);
        co_await group.wait_all();
        EXPECT_EQ((co_await (*b)->write_all(bytes_of("late"))).error().code(), StreamError::reset);
        // The resetting side also gets reset from both reads and writes afterwards.
        EXPECT_EQ((co_await (*a)->read_some(buf)).error().code(), StreamError::reset);
        EXPECT_EQ((co_await (*a)->write_all(bytes_of("late"))).error().code(), StreamError::reset);
        EXPECT_EQ(pair.server.num_streams(), 0u);

        // Dropping an open stream resets it too.
        auto c = co_await pair.client.open_stream();
        CO_ASSERT_OK(c);
        auto d = co_await pair.server.accept();
        CO_ASSERT_OK(d);
        // Releases the handle held in the result, destroying a stream whose halves are both still
        // open. The peer then sees a reset, as if reset had been called.
        c->reset();
        auto r = co_await (*d)->read_some(buf);
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().code(), StreamError::reset);
        // A stream reset never takes the session down with it.
        EXPECT_FALSE(pair.server.is_closed());
    }());
}

TEST(YamuxSession, ResetAfterRemoteFinKeepsTheCompleteData) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        auto a = co_await pair.client.open_stream();
        CO_ASSERT_OK(a);
        CO_ASSERT_OK(co_await (*a)->write_all(bytes_of("whole answer")));
        CO_ASSERT_OK(co_await (*a)->close_write());
        // The stream is dropped after its FIN but before the peer closed its half, so the RST
        // follows the FIN on the wire.
        a->reset();  // dropped before the peer closed its half: RST after FIN
        auto b = co_await pair.server.accept();
        CO_ASSERT_OK(b);
        // The RST after the FIN must not discard data or turn a clean end into an error. Only the
        // peer's write direction fails, below.
        auto got = co_await p2p::read_to_end(**b, 100);
        CO_ASSERT_OK(got);
        EXPECT_EQ(text_of(*got), "whole answer");
        EXPECT_EQ((co_await (*b)->write_all(bytes_of("x"))).error().code(), StreamError::reset);
    }());
}

TEST(YamuxSession, CloseSendsGoAwayAndEndsStreamsOnBothSides) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        auto a = co_await pair.client.open_stream();
        CO_ASSERT_OK(a);
        auto b = co_await pair.server.accept();
        CO_ASSERT_OK(b);
        TaskGroup group(io.get_executor());
        group.spawn([](Session& server) -> asio::awaitable<void> {
            // Spawned before the client closes. The go-away must wake this pending accept with an
            // error rather than leave it waiting.
            auto r = co_await server.accept();  // waiting when the go-away arrives
            EXPECT_FALSE(r.ok());
        }(pair.server));
        CO_ASSERT_OK(co_await (*a)->write_all(bytes_of("bye")));
        CO_ASSERT_OK(co_await pair.client.close());
        EXPECT_TRUE(pair.client.is_closed());
        EXPECT_EQ(pair.client.num_streams(), 0u);
        EXPECT_FALSE((co_await pair.client.open_stream()).ok());
        // After a session close, old streams fail with closed, not reset.
        EXPECT_EQ((co_await (*a)->write_all(bytes_of("x"))).error().code(), StreamError::closed);

        // Data written before close still arrives, then the stream fails.
        std::uint8_t buf[3];
        // Bytes that arrived before the go-away are still delivered. The stream then fails with
        // closed instead of giving a clean end of stream.
        CO_ASSERT_OK(co_await p2p::read_exact(**b, buf));
        EXPECT_EQ(std::string(buf, buf + 3), "bye");
        auto r = co_await (*b)->read_some(buf);
        CO_ASSERT_TRUE(!r);
        EXPECT_EQ(r.error().code(), StreamError::closed);
        co_await group.wait_all();
        EXPECT_TRUE(pair.server.is_closed());
        // The close reason records that the remote side ended the session.
        EXPECT_NE(pair.server.close_reason().describe().find("peer went away"), std::string::npos);
    }());
}

TEST(YamuxSession, PollAcceptWakesTheWakerAndReportsTheEnd) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto pair = make_session_pair(io);
        p2p::rt::Notify notify;
        // With nothing queued, poll_accept returns no value and registers the waker. That waker is
        // what lets notify.wait below finish once the stream arrives.
        EXPECT_FALSE(pair.server.poll_accept(notify.waker()).has_value());
        auto a = co_await pair.client.open_stream();
        CO_ASSERT_OK(a);
        co_await notify.wait();
        auto polled = pair.server.poll_accept(notify.waker());
        CO_ASSERT_TRUE(polled.has_value() && polled->ok());
        EXPECT_EQ((**polled)->id(), (*a)->id());

        // Taking the stream empties the queue, so this poll again returns nothing and re-arms the
        // waker for the close.
        EXPECT_FALSE(pair.server.poll_accept(notify.waker()).has_value());
        CO_ASSERT_OK(co_await pair.client.close());
        co_await notify.wait();
        auto ended = pair.server.poll_accept(notify.waker());
        CO_ASSERT_TRUE(ended.has_value());
        // The end of the session is reported as a value holding an error, which tells it apart
        // from "nothing yet".
        EXPECT_FALSE(ended->ok());
    }());
}

TEST(YamuxSession, StreamLimitCountsOpenStreamsOnly) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        YamuxConfig config;
        config.max_streams = 8;
        auto pair = make_session_pair(io, config);
        std::vector<StreamPtr> open;
        for (int i = 0; i < 8; ++i) {
            auto s = co_await pair.client.open_stream();
            CO_ASSERT_OK(s);
            open.push_back(std::move(*s));
        }
        EXPECT_EQ(pair.client.num_streams(), 8u);
        // The ninth open fails while 8 streams are open, but the session stays usable.
        EXPECT_FALSE((co_await pair.client.open_stream()).ok());
        // Stream-level reset through the StreamPtr. The handle stays in `open`, yet the slot is
        // free at once, so the next open succeeds and the count is 8 again.
        open.front()->reset();
        auto again = co_await pair.client.open_stream();
        CO_ASSERT_OK(again);
        EXPECT_EQ(pair.client.num_streams(), 8u);
        EXPECT_FALSE(pair.client.is_closed());
    }());
}

TEST(YamuxSession, ClosingWithStreamsLeftOpenReleasesThemAndTheConnection) {
    asio::io_context io;
    auto [a, b] = p2p::testing::make_memory_pipe(io.get_executor());
    auto probe = std::make_shared<InnerProbe>();
    // Once the probe has been moved into the wrapper, only this weak_ptr is left to observe it.
    std::weak_ptr<InnerProbe> alive = probe;
    Session client(std::move(a), p2p::yamux::Role::client);
    // Held in an optional so that the session can be destroyed partway through while the streams
    // it handed out still live.
    std::optional<Session> server;
    server.emplace(std::make_unique<ProbedStream>(std::move(b), std::move(probe)), p2p::yamux::Role::server);
    std::vector<StreamPtr> opened;
    std::vector<StreamPtr> kept;
    // Six streams with unread data: three accepted and kept, three never accepted.
    run_bounded(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 6; ++i) {
            auto s = co_await client.open_stream();
            CO_ASSERT_OK(s);
            // 64 KiB written to each stream and never read, so closing must drop buffered data.
            CO_ASSERT_OK(co_await (*s)->write_all(random_bytes(64 * 1024, i)));
            opened.push_back(std::move(*s));
        }
        for (int i = 0; i < 3; ++i) {
            auto s = co_await server->accept();
            CO_ASSERT_OK(s);
            kept.push_back(std::move(*s));
        }
    }());
    // Three streams were never accepted, yet num_streams counts all six.
    EXPECT_EQ(server->accept_backlog(), 3u);
    EXPECT_EQ(server->num_streams(), 6u);

    // Closing empties both the stream count and the accept backlog.
    run_bounded(io, [&]() -> asio::awaitable<void> { CO_ASSERT_OK(co_await server->close()); }());
    EXPECT_EQ(server->num_streams(), 0u);
    EXPECT_EQ(server->accept_backlog(), 0u);
    // The owner lets go while the application still holds its streams: the
    // connection goes at once, the rest with the last stream.
    server.reset();
    run_until_idle(io);
    // Destroying the session reset the connection at once. The wrapper is still alive because the
    // kept streams hold it.
    EXPECT_TRUE(!alive.expired() && alive.lock()->reset);
    // The kept streams were the last holders. After they go, the wrapper is destroyed and the
    // probe expires.
    kept.clear();
    run_until_idle(io);
    EXPECT_TRUE(alive.expired());
}

}  // namespace
