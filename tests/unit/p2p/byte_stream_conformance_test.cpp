// What every ByteStream must do, run over each kind the stack has: loopback
// TCP, Noise on TCP, a Yamux stream, and the in-memory pipe of the tests.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <optional>

#include "yamux_test_support.hpp"
#include "noise_test_support.hpp"
#include "p2p/noise/noise_stream.hpp"
#include "p2p/testing/memory_pipe.hpp"

namespace {

using namespace yamux_test;
using Bytes = std::vector<std::uint8_t>;

// Two connected ends and whatever they run on.
struct Ends {
    std::shared_ptr<void> carrier;
    p2p::ByteStreamPtr a;
    p2p::ByteStreamPtr b;
};

struct TcpStreams {
    static asio::awaitable<Ends> make(asio::io_context& io) {
        auto [client, server] = p2p::test::make_tcp_pair(io);
        co_return Ends{nullptr, std::move(client), std::move(server)};
    }
};

struct NoiseStreams {
    static asio::awaitable<Ends> make(asio::io_context& io) {
        auto [client, server] = p2p::test::make_tcp_pair(io);
        auto [ka, kb] = p2p::test::handshake_keys();
        co_return Ends{nullptr, std::make_unique<p2p::noise::NoiseStream>(std::move(client), ka.send, ka.receive),
                       std::make_unique<p2p::noise::NoiseStream>(std::move(server), kb.send, kb.receive)};
    }
};

struct YamuxStreams {
    static asio::awaitable<Ends> make(asio::io_context& io) {
        auto sessions = std::make_shared<SessionPair>(make_session_pair(io));
        auto opened = co_await sessions->client.open_stream();
        auto accepted = co_await sessions->server.accept();
        if (!opened || !accepted) throw std::runtime_error("no Yamux stream");
        co_return Ends{sessions, std::move(*opened), std::move(*accepted)};
    }
};

struct MemoryPipeStreams {
    static asio::awaitable<Ends> make(asio::io_context& io) {
        auto [a, b] = p2p::testing::make_memory_pipe(io.get_executor());
        co_return Ends{nullptr, std::move(a), std::move(b)};
    }
};

template <class Kind>
class ByteStreamConformance : public ::testing::Test {
protected:
    void run(asio::awaitable<void> (*body)(Ends&)) {
        asio::io_context io;
        auto with_ends = [&]() -> asio::awaitable<void> {
            auto ends = co_await Kind::make(io);
            co_await body(ends);
        };
        run_bounded(io, with_ends(), std::chrono::seconds(60));
    }
};

using Kinds = ::testing::Types<TcpStreams, NoiseStreams, YamuxStreams, MemoryPipeStreams>;
class KindNames {
public:
    template <class T>
    static std::string GetName(int) {
        if (std::is_same_v<T, TcpStreams>) return "Tcp";
        if (std::is_same_v<T, NoiseStreams>) return "Noise";
        if (std::is_same_v<T, YamuxStreams>) return "Yamux";
        return "MemoryPipe";
    }
};
TYPED_TEST_SUITE(ByteStreamConformance, Kinds, KindNames);

asio::awaitable<void> pause_briefly() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

// After the peer's close, reads give what it sent, then the end, and again the
// end; our own direction still works.
asio::awaitable<void> read_ends_after_peers_close(Ends& e) {
    const Bytes hello{'h', 'e', 'l', 'l', 'o'};
    CO_ASSERT_OK(co_await e.a->write_all(hello));
    CO_ASSERT_OK(co_await e.a->close_write());
    auto got = co_await p2p::read_to_end(*e.b, 1000);
    CO_ASSERT_OK(got);
    EXPECT_EQ(*got, hello);
    std::uint8_t byte;
    auto again = co_await e.b->read_some({&byte, 1});
    CO_ASSERT_OK(again);
    EXPECT_EQ(*again, 0u);
    CO_ASSERT_OK(co_await e.b->write_all(hello));
    Bytes back(hello.size());
    CO_ASSERT_OK(co_await p2p::read_exact(*e.a, back));
    EXPECT_EQ(back, hello);
}

asio::awaitable<void> write_after_our_close_fails(Ends& e) {
    CO_ASSERT_OK(co_await e.a->close_write());
    std::uint8_t byte = 1;
    EXPECT_FALSE((co_await e.a->write_all({&byte, 1})).ok());
    auto end = co_await p2p::read_to_end(*e.b, 10);
    CO_ASSERT_OK(end);
    EXPECT_TRUE(end->empty());
}

// A read waiting for data and a write waiting for the peer to read both fail
// when we reset, and so does everything after; the peer's reads end or fail.
asio::awaitable<void> reset_fails_pending_reads_and_writes(Ends& e) {
    // More than any kind buffers towards a peer that does not read (socket
    // buffers, flow-control windows, the pipe's capacity).
    const Bytes flood(48 << 20, 0x5a);
    std::optional<bool> read_failed, write_failed;
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](p2p::ByteStream& s, std::optional<bool>& out) -> asio::awaitable<void> {
        std::uint8_t buf[16];
        out = !(co_await s.read_some(buf)).ok();
    }(*e.a, read_failed));
    group.spawn([](p2p::ByteStream& s, const Bytes& data, std::optional<bool>& out) -> asio::awaitable<void> {
        out = !(co_await s.write_all(data)).ok();
    }(*e.a, flood, write_failed));
    co_await pause_briefly();
    EXPECT_FALSE(read_failed) << "a read returned with nothing sent";
    EXPECT_FALSE(write_failed) << "a write returned that the peer cannot have taken";
    e.a->reset();
    co_await group.wait_all();
    EXPECT_EQ(read_failed, true);
    EXPECT_EQ(write_failed, true);
    std::uint8_t byte = 1;
    EXPECT_FALSE((co_await e.a->read_some({&byte, 1})).ok());
    EXPECT_FALSE((co_await e.a->write_all({&byte, 1})).ok());
    // The peer is not left waiting: it reads what arrived, then an end or an error.
    std::vector<std::uint8_t> sink(1 << 16);
    for (int i = 0; i < 100000; ++i) {
        auto n = co_await e.b->read_some(sink);
        if (!n || *n == 0) co_return;
    }
    ADD_FAILURE() << "the peer's reads did not end after the reset";
}

asio::awaitable<void> large_write_arrives_whole_and_in_order(Ends& e) {
    const Bytes data = random_bytes(4 << 20, 11);
    TaskGroup group(co_await asio::this_coro::executor);
    group.spawn([](p2p::ByteStream& s, const Bytes& d) -> asio::awaitable<void> {
        CO_ASSERT_OK(co_await s.write_all(d));
        CO_ASSERT_OK(co_await s.close_write());
    }(*e.a, data));
    auto got = co_await p2p::read_to_end(*e.b, 8 << 20);
    co_await group.wait_all();
    CO_ASSERT_OK(got);
    EXPECT_EQ(got->size(), data.size());
    EXPECT_TRUE(*got == data);
}

TYPED_TEST(ByteStreamConformance, ReadEndsAfterThePeersClose) { this->run(read_ends_after_peers_close); }
TYPED_TEST(ByteStreamConformance, WriteAfterOurCloseFails) { this->run(write_after_our_close_fails); }
TYPED_TEST(ByteStreamConformance, ResetFailsPendingReadsAndWrites) { this->run(reset_fails_pending_reads_and_writes); }
TYPED_TEST(ByteStreamConformance, LargeWriteArrivesWholeAndInOrder) {
    this->run(large_write_arrives_whole_and_in_order);
}

}  // namespace
