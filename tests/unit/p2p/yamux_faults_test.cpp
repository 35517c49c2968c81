// A Yamux session against a raw peer that breaks the protocol or never reads: the
// session answers with a go-away, ends every stream, and keeps its queues bounded.
#include <gtest/gtest.h>

#include <string>

#include "p2p/stream/stream_errors.hpp"
#include "yamux_test_support.hpp"

namespace {

using namespace yamux_test;
using p2p::StreamError;
using p2p::yamux::FrameHeader;
using p2p::yamux::FrameType;
using p2p::yamux::GoAwayCode;
using p2p::yamux::kHeaderSize;
using p2p::yamux::Session;
using p2p::yamux::YamuxConfig;
namespace flag = p2p::yamux::flag;

// The raw end plays the client (odd ids) against our server session.
struct RawPeer {
    // raw is the test's end of the pipe, where bytes are written and read by hand; session is the
    // server Session on the other end.
    p2p::ByteStreamPtr raw;
    Session session;
};

RawPeer make_raw_peer(asio::io_context& io, YamuxConfig config = {}, p2p::testing::PipeOptions pipe = {}) {
    auto [a, b] = p2p::testing::make_memory_pipe(io.get_executor(), pipe);
    // Ownership of the second pipe end moves into the Session.
    return RawPeer{std::move(a), Session(std::move(b), p2p::yamux::Role::server, config)};
}

// Encodes one header and copies its bytes into a vector so frames can be joined with concat.
std::vector<std::uint8_t> header(FrameType type, std::uint16_t flags, std::uint32_t id, std::uint32_t length) {
    auto bytes = p2p::yamux::encode_header({type, flags, id, length});
    return {bytes.begin(), bytes.end()};
}

// The header declares length, and length payload bytes of 0xAB follow; for example, length 3 gives
// the header and then AB AB AB.
std::vector<std::uint8_t> data_frame(std::uint16_t flags, std::uint32_t id, std::size_t length) {
    auto out = header(FrameType::data, flags, id, static_cast<std::uint32_t>(length));
    out.resize(out.size() + length, 0xAB);
    return out;
}

std::vector<std::uint8_t> concat(std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Reads frames until a go-away; nullopt when the stream ends first.
asio::awaitable<std::optional<FrameHeader>> read_until_go_away(p2p::ByteStream& raw) {
    // Other frames before the go-away are skipped. The 10000-frame cap keeps a session that never
    // sends go-away from looping forever.
    for (int i = 0; i < 10000; ++i) {
        auto frame = co_await read_frame(raw);
        if (!frame) co_return std::nullopt;
        if (frame->header.type == FrameType::go_away) co_return frame->header;
    }
    co_return std::nullopt;
}

struct ProtocolCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
};

TEST(YamuxFaults, ProtocolViolationsEndTheSessionWithGoAway) {
    // The window-size cases are built from this value.
    constexpr std::uint32_t window = p2p::yamux::kDefaultWindow;
    // "window - 100" fills all but 100 bytes of the window, so a following 101-byte frame is one
    // too many. In the update case, window plus the increment 0xFFFFFFFF - window + 1 adds up to
    // 2^32. The odd-parity SYN repeated on id 1 and the even id 2 break the stream rules.
    const std::vector<ProtocolCase> cases = {
        {"unknown frame type", {0, 7, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"unknown version", {1, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0}},
        {"data frame larger than the whole window", header(FrameType::data, flag::kSyn, 1, window + 1)},
        {"data frame larger than the window left",
         concat({data_frame(flag::kSyn, 1, window - 100), header(FrameType::data, 0, 1, 101)})},
        {"window update past 2^32-1",
         concat({header(FrameType::window_update, flag::kSyn, 1, 0),
                 header(FrameType::window_update, 0, 1, 0xFFFFFFFFu - window + 1)})},
        {"data on the session id", header(FrameType::data, 0, 0, 4)},
        {"SYN for an open stream",
         concat({header(FrameType::window_update, flag::kSyn, 1, 0), header(FrameType::window_update, flag::kSyn, 1, 0)})},
        {"SYN with the server's parity", header(FrameType::window_update, flag::kSyn, 2, 0)},
    };
    // Each case gets its own io_context and session, so one violation cannot affect the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        run_bounded(io, [&]() -> asio::awaitable<void> {
            auto peer = make_raw_peer(io);
            // One healthy stream first: it must fail with the session.
            CO_ASSERT_OK(co_await peer.raw->write_all(header(FrameType::window_update, flag::kSyn, 101, 0)));
            // Stream 101 is accepted before the bad bytes are sent, so its later failure shows
            // that open streams end with the session.
            auto victim = co_await peer.session.accept();
            CO_ASSERT_OK(victim);

            CO_ASSERT_OK(co_await peer.raw->write_all(c.bytes));
            auto go_away = co_await read_until_go_away(*peer.raw);
            CO_ASSERT_TRUE(go_away.has_value());
            // A go-away carries its code in the length field and always uses the session id 0.
            EXPECT_EQ(go_away->length, static_cast<std::uint32_t>(GoAwayCode::protocol_error));
            EXPECT_EQ(go_away->stream_id, 0u);
            std::uint8_t byte;
            auto end = co_await peer.raw->read_some({&byte, 1});  // our half is closed after the go-away
            CO_ASSERT_OK(end);
            EXPECT_EQ(*end, 0u);

            EXPECT_TRUE(peer.session.is_closed());
            EXPECT_NE(peer.session.close_reason().describe().find("protocol error"), std::string::npos)
                << peer.session.close_reason().describe();
            EXPECT_EQ(peer.session.num_streams(), 0u);
            // The victim's read must fail with StreamError::closed instead of waiting forever.
            auto read = co_await (*victim)->read_some({&byte, 1});
            CO_ASSERT_TRUE(!read);
            EXPECT_EQ(read.error().code(), StreamError::closed);
            // Once the session is closed, both accept and open_stream fail at once.
            EXPECT_FALSE((co_await peer.session.accept()).ok());
            EXPECT_FALSE((co_await peer.session.open_stream()).ok());
        }());
    }
}

TEST(YamuxFaults, PingIsAnsweredWithTheSameValue) {
    asio::io_context io;
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto peer = make_raw_peer(io);
        // A ping SYN on id 0 with an arbitrary value; the answer must echo the same value.
        CO_ASSERT_OK(co_await peer.raw->write_all(header(FrameType::ping, flag::kSyn, 0, 0xDEADBEEF)));
        auto pong = co_await read_frame(*peer.raw);
        CO_ASSERT_OK(pong);
        // The reply keeps the value in the length field and changes the flag from SYN to ACK.
        EXPECT_EQ(pong->header, (FrameHeader{FrameType::ping, flag::kAck, 0, 0xDEADBEEF}));
        // A ping ACK (an answer to a ping of ours) needs no reply; the session goes on.
        CO_ASSERT_OK(co_await peer.raw->write_all(header(FrameType::ping, flag::kAck, 0, 7)));
        CO_ASSERT_OK(co_await peer.raw->write_all(header(FrameType::ping, flag::kSyn, 0, 8)));
        auto second = co_await read_frame(*peer.raw);
        CO_ASSERT_OK(second);
        // read_frame takes the very next frame. Seeing 8 here shows the ACK with 7 produced no
        // reply in between.
        EXPECT_EQ(second->header.length, 8u);
        EXPECT_FALSE(peer.session.is_closed());
    }());
}

// Sends a ping and waits for its answer: every frame sent before has been handled.
asio::awaitable<void> barrier(p2p::ByteStream& raw, std::uint32_t value) {
    CO_ASSERT_OK(co_await raw.write_all(header(FrameType::ping, flag::kSyn, 0, value)));
    // Frames other than the matching ping answer are skipped, up to 10000, after which the failure
    // is reported below.
    for (int i = 0; i < 10000; ++i) {
        auto frame = co_await read_frame(raw);
        CO_ASSERT_OK(frame);
        if (frame->header.type == FrameType::ping && frame->header.length == value) co_return;
    }
    ADD_FAILURE() << "no ping answer";
}

TEST(YamuxFaults, StreamsBeyondTheLimitAreRefusedWithReset) {
    asio::io_context io;
    YamuxConfig config;
    config.max_accept_backlog = 1024;  // nothing is accepted here: the stream limit is under test
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto peer = make_raw_peer(io, config);
        std::vector<std::uint8_t> syns;
        // 513 SYNs with odd ids 1, 3, …, 1025. The first 512 are taken, and the 513th, id 1 +
        // 2*512 = 1025, must be refused with RST.
        for (std::uint32_t i = 0; i < 513; ++i) {
            auto h = header(FrameType::window_update, flag::kSyn, 1 + 2 * i, 0);
            syns.insert(syns.end(), h.begin(), h.end());
        }
        CO_ASSERT_OK(co_await peer.raw->write_all(syns));
        auto refused = co_await read_frame(*peer.raw);
        CO_ASSERT_OK(refused);
        EXPECT_EQ(refused->header.stream_id, 1u + 2 * 512);
        EXPECT_TRUE(refused->header.has(flag::kRst));
        EXPECT_EQ(peer.session.num_streams(), 512u);

        // Its refused data is skipped; a closed stream frees a slot for the next SYN.
        CO_ASSERT_OK(co_await peer.raw->write_all(data_frame(0, 1 + 2 * 512, 1000)));
        // Resetting stream 1 brings the count to 511, so SYN 2001 fits and the count returns to
        // 512.
        CO_ASSERT_OK(co_await peer.raw->write_all(header(FrameType::window_update, flag::kRst, 1, 0)));
        CO_ASSERT_OK(co_await peer.raw->write_all(header(FrameType::window_update, flag::kSyn, 2001, 0)));
        // The barrier makes sure the frames above have been handled before the count is checked.
        co_await barrier(*peer.raw, 1);
        EXPECT_EQ(peer.session.num_streams(), 512u);
        EXPECT_FALSE(peer.session.is_closed());
    }());
}

TEST(YamuxFaults, PeerThatPingsButNeverReadsIsPushedBack) {
    asio::io_context io;
    p2p::testing::PipeOptions pipe;
    // A 4096-byte pipe fills quickly once the test never reads the session's pong answers.
    pipe.capacity = 4096;
    YamuxConfig config;
    auto peer = make_raw_peer(io, config, pipe);
    bool flood_done = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> pings;
        // 100 ping SYNs are sent per write, for up to 1000 rounds; a failed write ends the flood
        // early.
        for (std::uint32_t i = 0; i < 100; ++i) {
            auto h = header(FrameType::ping, flag::kSyn, 0, i);
            pings.insert(pings.end(), h.begin(), h.end());
        }
        for (int round = 0; round < 1000; ++round) {
            if (!co_await peer.raw->write_all(pings)) break;
        }
        flood_done = true;
    }, asio::detached);
    // run_until_idle returns when nothing can make progress. An unfinished flood means the writer
    // is stuck on a full pipe because the session stopped reading.
    run_until_idle(io);

    // The session stopped reading instead of queueing answers without bound.
    EXPECT_FALSE(flood_done);
    EXPECT_FALSE(peer.session.is_closed());
    EXPECT_GT(peer.session.outgoing_high_water(), 0u);
    // The session's outgoing queue never grew past twice max_pending_control_frames headers.
    EXPECT_LE(peer.session.outgoing_high_water(), 2 * config.max_pending_control_frames * kHeaderSize);
    // Dropping the raw end breaks the pipe: the flooder's write fails, and the session sees the
    // connection end.
    peer.raw.reset();
    run_until_idle(io);
    EXPECT_TRUE(flood_done);
    EXPECT_TRUE(peer.session.is_closed());
}

TEST(YamuxFaults, PeerThatOpensStreamsButNeverReadsKeepsOurQueueBounded) {
    asio::io_context io;
    p2p::testing::PipeOptions pipe;
    // With a 64 KiB pipe and a peer that never reads, only a small part of the 100 × 200 KiB can
    // leave.
    pipe.capacity = 64 * 1024;
    YamuxConfig config;
    auto peer = make_raw_peer(io, config, pipe);
    constexpr int streams = 100;
    int writes_done = 0;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::vector<std::uint8_t> syns;
        for (std::uint32_t i = 0; i < streams; ++i) {
            auto h = header(FrameType::window_update, flag::kSyn, 1 + 2 * i, 0);
            syns.insert(syns.end(), h.begin(), h.end());
        }
        (void)co_await peer.raw->write_all(syns);
    }, asio::detached);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        for (int i = 0; i < streams; ++i) {
            auto s = co_await peer.session.accept();
            if (!s) co_return;
            // Each write fits the stream's window, so only the queue can hold it back.
            // Parameters, not captures: the lambda object is gone once the coroutine starts.
            asio::co_spawn(io, [](int& done, p2p::yamux::StreamPtr stream) -> asio::awaitable<void> {
                // Each stream writes 200 KiB of bytes seeded with its own id.
                auto data = random_bytes(200 * 1024, stream->id());
                (void)co_await stream->write_all(data);
                ++done;
            }(writes_done, std::move(*s)), asio::detached);
        }
    }, asio::detached);
    run_until_idle(io);

    // Writers that finished dropped (and so reset) their streams.
    EXPECT_LT(writes_done, streams / 10);
    // Each finished writer dropped its stream, so the count left is exactly the number of writers
    // still blocked.
    EXPECT_EQ(peer.session.num_streams(), static_cast<std::size_t>(streams - writes_done));
    // One frame can hold at most max_buffered_bytes plus split_send_size plus one header. The
    // queue may reach twice that, plus room for 64 headers.
    std::size_t frame_bound = config.max_buffered_bytes + config.split_send_size + kHeaderSize;
    EXPECT_LE(peer.session.outgoing_high_water(), 2 * frame_bound + 64 * kHeaderSize);
    peer.raw.reset();
    run_until_idle(io);
    EXPECT_TRUE(peer.session.is_closed());
    // Closing the connection must wake every blocked writer; each fails and counts as done.
    EXPECT_EQ(writes_done, streams);  // every writer woke and failed
}

TEST(YamuxFaults, BrokenConnectionEndsBothSessionsAtAnyPoint) {
    // Each value is the pipe operation at which the first end fails, so the break lands at a
    // different moment of the exchange.
    for (std::size_t fail_at : {1u, 2u, 3u, 5u, 8u, 13u, 21u, 40u}) {
        SCOPED_TRACE("fail at operation " + std::to_string(fail_at));
        asio::io_context io;
        p2p::testing::PipeOptions pipe;
        pipe.first.fail_at_operation = fail_at;
        // 5000-byte reads split each 100 KiB transfer into many reads, which gives the failure
        // points room to land mid-transfer.
        pipe.first.max_read_chunk = 5000;
        pipe.second.max_read_chunk = 5000;
        auto pair = make_session_pair(io, {}, pipe);
        bool client_done = false;
        // The client echoes up to 4 streams of 100 KiB and stops at the first error. client_done
        // is set both on success and on early stop, so it only shows the coroutine did not hang.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (int i = 0; i < 4; ++i) {
                auto s = co_await pair.client.open_stream();
                if (!s) break;
                auto data = random_bytes(100 * 1024, i);
                if (!co_await (*s)->write_all(data)) break;
                if (!co_await (*s)->close_write()) break;
                // The 200 KiB limit is above the 100 KiB sent, so a correct echo fits.
                auto echo = co_await p2p::read_to_end(**s, 200 * 1024);
                if (!echo) break;
                EXPECT_TRUE(*echo == data);
            }
            client_done = true;
        }, asio::detached);
        // The server echoes each accepted stream. A failed read skips that stream, and the loop
        // ends only when accept fails.
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            for (;;) {
                auto s = co_await pair.server.accept();
                if (!s) co_return;
                auto got = co_await p2p::read_to_end(**s, 200 * 1024);
                if (!got) continue;
                (void)co_await (*s)->write_all(*got);
                (void)co_await (*s)->close_write();
            }
        }, asio::detached);
        run_until_idle(io);
        EXPECT_TRUE(client_done);
        // Whatever the failure point, both sessions must end up closed once nothing can run.
        EXPECT_TRUE(pair.client.is_closed());
        EXPECT_TRUE(pair.server.is_closed());
    }
}

}  // namespace
