// A Yamux session against a raw peer that attacks it on purpose: floods of
// streams it opens and resets or leaves silent, streams whose windows it fills,
// streams it makes us reset while it never reads, and a close it never lets us flush. Every queue the peer can
// grow stays within its bound, and a well-behaved stream is still served.
#include <gtest/gtest.h>

#include <string>

#include "p2p/stream/stream_errors.hpp"
#include "yamux_test_support.hpp"

namespace {

using namespace yamux_test;
using p2p::StreamError;
using p2p::yamux::FrameHeader;
using p2p::yamux::FrameType;
using p2p::yamux::kHeaderSize;
using p2p::yamux::Session;
using p2p::yamux::StreamPtr;
using p2p::yamux::YamuxConfig;
namespace flag = p2p::yamux::flag;

void append_frame(std::vector<std::uint8_t>& out, FrameType type, std::uint16_t flags, std::uint32_t id,
                  std::uint32_t length) {
    auto bytes = p2p::yamux::encode_header({type, flags, id, length});
    out.insert(out.end(), bytes.begin(), bytes.end());
}

// A stream the peer opens, fills with `body` and finishes, all in one data frame.
std::vector<std::uint8_t> whole_stream(std::uint32_t id, const std::string& body) {
    std::vector<std::uint8_t> frame;
    append_frame(frame, FrameType::data, flag::kSyn | flag::kFin, id, static_cast<std::uint32_t>(body.size()));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

// Writes `count` frames made by `frame(i, out)`, a batch at a time.
template <class Frame>
asio::awaitable<p2p::Result<void>> write_frames(p2p::ByteStream& raw, std::size_t count, Frame frame) {
    std::vector<std::uint8_t> batch;
    for (std::size_t i = 0; i < count; ++i) {
        frame(i, batch);
        if (batch.size() >= 64 * 1024 || i + 1 == count) {
            auto written = co_await raw.write_all(batch);
            if (!written) co_return written;
            batch.clear();
        }
    }
    co_return p2p::Result<void>{};
}

// Reads frames until the answer to a ping with `value`: every frame sent before
// it has been handled. Data for stream `watch` is collected on the way.
asio::awaitable<p2p::Result<void>> ping_barrier(p2p::ByteStream& raw, std::uint32_t value,
                                                std::uint32_t watch = 0, std::vector<std::uint8_t>* data = nullptr) {
    std::vector<std::uint8_t> ping;
    append_frame(ping, FrameType::ping, flag::kSyn, 0, value);
    auto sent = co_await raw.write_all(ping);
    if (!sent) co_return sent;
    for (int i = 0; i < 100000; ++i) {
        auto frame = co_await read_frame(raw);
        if (!frame) co_return frame.error();
        if (data && frame->header.stream_id == watch) data->insert(data->end(), frame->payload.begin(), frame->payload.end());
        if (frame->header.type == FrameType::ping && frame->header.length == value) co_return p2p::Result<void>{};
    }
    co_return p2p::fail(p2p::Error("no ping answer"));
}

// Reads frames until the answer to a ping with `value`, noting the streams we reset.
asio::awaitable<p2p::Result<std::vector<std::uint32_t>>> resets_until_ping(p2p::ByteStream& raw, std::uint32_t value) {
    std::vector<std::uint8_t> ping;
    append_frame(ping, FrameType::ping, flag::kSyn, 0, value);
    auto sent = co_await raw.write_all(ping);
    if (!sent) co_return sent.error();
    std::vector<std::uint32_t> reset;
    for (int i = 0; i < 100000; ++i) {
        auto frame = co_await read_frame(raw);
        if (!frame) co_return frame.error();
        if (frame->header.type == FrameType::ping && frame->header.length == value) co_return reset;
        if (frame->header.has(flag::kRst)) reset.push_back(frame->header.stream_id);
    }
    co_return p2p::fail(p2p::Error("no ping answer"));
}

// Opens streams 1, 3, 5, ... each with a SYN carrying a full default window of data,
// which nobody reads, and finishes and resets each if asked; returns the streams we refused.
asio::awaitable<p2p::Result<std::vector<std::uint32_t>>> fill_windows(p2p::ByteStream& raw, std::size_t streams,
                                                                       bool finish_and_reset = false) {
    const std::uint32_t window = p2p::yamux::kDefaultWindow;
    std::vector<std::uint8_t> frame;
    for (std::size_t i = 0; i < streams; ++i) {
        const auto id = static_cast<std::uint32_t>(1 + 2 * i);
        frame.clear();
        append_frame(frame, FrameType::data, static_cast<std::uint16_t>(flag::kSyn | (finish_and_reset ? flag::kFin : 0)), id, window);
        frame.resize(kHeaderSize + window, 0xCD);
        if (finish_and_reset) append_frame(frame, FrameType::window_update, flag::kRst, id, 0);
        auto written = co_await raw.write_all(frame);
        if (!written) co_return written.error();
    }
    co_return co_await resets_until_ping(raw, 7);
}

// A budget of 8 default windows; the peer fills 12 streams.
constexpr std::size_t kBudgetWindows = 8;
constexpr std::size_t kFilledStreams = 12;

YamuxConfig small_inbound_budget() {
    YamuxConfig config;
    config.max_inbound_window_bytes = kBudgetWindows * p2p::yamux::kDefaultWindow;
    return config;
}

struct WindowAttack {
    const char* name;
    bool finish_and_reset;  // the data stays readable after the reset, so it stays counted
};

TEST(YamuxHostilePeer, PeerStreamsBeyondTheWindowBudgetAreRefusedUntilSomeClose) {
    const std::vector<WindowAttack> attacks = {
        {"streams filled and left open", false},
        {"streams filled, finished and reset", true},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        asio::io_context io;
        const YamuxConfig config = small_inbound_budget();
        run_bounded(io, [&]() -> asio::awaitable<void> {
            auto peer = make_raw_peer(io, config);
            auto refused = co_await fill_windows(*peer.raw, kFilledStreams, attack.finish_and_reset);
            CO_ASSERT_OK(refused);
            std::vector<std::uint32_t> excess;
            for (std::size_t i = kBudgetWindows; i < kFilledStreams; ++i) excess.push_back(static_cast<std::uint32_t>(1 + 2 * i));
            EXPECT_EQ(*refused, excess);
            EXPECT_FALSE(peer.session.is_closed());
            EXPECT_EQ(peer.session.accept_backlog(), kBudgetWindows);
            EXPECT_LE(peer.session.inbound_window_bytes(), config.max_inbound_window_bytes);

            // Accepting frees nothing: the next stream is refused too.
            std::vector<StreamPtr> held;
            for (std::size_t i = 0; i < kBudgetWindows; ++i) {
                auto s = co_await peer.session.accept();
                CO_ASSERT_OK(s);
                held.push_back(std::move(*s));
            }
            const std::uint32_t late = 1 + 2 * kFilledStreams;
            std::vector<std::uint8_t> syn;
            append_frame(syn, FrameType::window_update, flag::kSyn, late, 0);
            CO_ASSERT_OK(co_await peer.raw->write_all(syn));
            auto late_refused = co_await resets_until_ping(*peer.raw, 8);
            CO_ASSERT_OK(late_refused);
            EXPECT_EQ(*late_refused, std::vector<std::uint32_t>{late});

            // Reading a stream gives its credit back but grows no window past the budget.
            std::vector<std::uint8_t> sink(p2p::yamux::kDefaultWindow);
            CO_ASSERT_OK(co_await p2p::read_exact(*held.front(), sink));
            CO_ASSERT_OK(co_await resets_until_ping(*peer.raw, 9));
            EXPECT_LE(peer.session.inbound_window_bytes(), config.max_inbound_window_bytes);

            // Once one is closed, a new stream is served.
            held.front()->reset();
            held.erase(held.begin());
            const std::uint32_t good = late + 2;
            std::string request = "hello";
            CO_ASSERT_OK(co_await peer.raw->write_all(whole_stream(good, request)));
            auto s = co_await peer.session.accept();
            CO_ASSERT_OK(s);
            EXPECT_EQ((*s)->id(), good);
            auto got = co_await p2p::read_to_end(**s, 100);
            CO_ASSERT_OK(got);
            EXPECT_EQ(std::string(got->begin(), got->end()), request);
            EXPECT_LE(peer.session.inbound_window_bytes(), config.max_inbound_window_bytes);
        }());
    }
}

TEST(YamuxHostilePeer, OurOwnStreamsOpenWhileThePeerHoldsTheWholeWindowBudget) {
    asio::io_context io;
    const YamuxConfig config = small_inbound_budget();
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto peer = make_raw_peer(io, config);
        CO_ASSERT_OK(co_await fill_windows(*peer.raw, kFilledStreams));
        const std::size_t held = peer.session.inbound_window_bytes();
        EXPECT_EQ(held, config.max_inbound_window_bytes);

        auto ours = co_await peer.session.open_stream();
        CO_ASSERT_OK(ours);
        const std::uint32_t id = (*ours)->id();
        // The peer answers on our stream with a whole default window and its FIN.
        auto answer = random_bytes(p2p::yamux::kDefaultWindow, 3);
        std::vector<std::uint8_t> frame;
        append_frame(frame, FrameType::data, flag::kAck | flag::kFin, id, static_cast<std::uint32_t>(answer.size()));
        frame.insert(frame.end(), answer.begin(), answer.end());
        CO_ASSERT_OK(co_await peer.raw->write_all(frame));
        auto got = co_await p2p::read_to_end(**ours, answer.size());
        CO_ASSERT_OK(got);
        EXPECT_EQ(*got, answer);
        EXPECT_FALSE(peer.session.is_closed());
        EXPECT_EQ(peer.session.inbound_window_bytes(), held);
    }());
}

struct BacklogAttack {
    const char* name;
    std::size_t silent;          // streams opened that then say nothing
    std::size_t reset_at_once;   // streams opened and reset in one frame (SYN|RST)
    std::size_t reset_later;     // streams opened, then reset by a frame of their own
};

TEST(YamuxHostilePeer, AcceptBacklogStaysBoundedAndALaterStreamIsStillServed) {
    const std::vector<BacklogAttack> attacks = {
        {"128 silent streams, then 1,000,000 opened and reset at once", 128, 1'000'000, 0},
        {"128 silent streams, then 100,000 opened and reset by a later frame", 128, 0, 100'000},
        {"1,000 silent streams", 1000, 0, 0},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        asio::io_context io;
        YamuxConfig config;
        run_bounded(io, [&]() -> asio::awaitable<void> {
            auto peer = make_raw_peer(io, config);
            std::uint32_t next_id = 1;
            auto take_id = [&next_id] {
                std::uint32_t id = next_id;
                next_id += 2;
                return id;
            };
            // Nobody accepts while the attack runs, as when every negotiation slot is held.
            CO_ASSERT_OK(co_await write_frames(*peer.raw, attack.silent, [&](std::size_t, std::vector<std::uint8_t>& out) {
                append_frame(out, FrameType::window_update, flag::kSyn, take_id(), 0);
            }));
            CO_ASSERT_OK(co_await write_frames(*peer.raw, attack.reset_at_once, [&](std::size_t, std::vector<std::uint8_t>& out) {
                append_frame(out, FrameType::window_update, flag::kSyn | flag::kRst, take_id(), 0);
            }));
            CO_ASSERT_OK(co_await write_frames(*peer.raw, attack.reset_later, [&](std::size_t, std::vector<std::uint8_t>& out) {
                std::uint32_t id = take_id();
                append_frame(out, FrameType::window_update, flag::kSyn, id, 0);
                append_frame(out, FrameType::window_update, flag::kRst, id, 0);
            }));
            CO_ASSERT_OK(co_await ping_barrier(*peer.raw, 1));
            EXPECT_FALSE(peer.session.is_closed());
            EXPECT_LE(peer.session.accept_backlog(), config.max_accept_backlog);
            EXPECT_LE(peer.session.num_streams(), config.max_streams);

            // The owner catches up: it accepts what waits and gives up on each.
            for (std::size_t held = peer.session.accept_backlog(), i = 0; i < held; ++i) {
                auto s = co_await peer.session.accept();
                CO_ASSERT_OK(s);
                (*s)->reset();
            }
            EXPECT_EQ(peer.session.accept_backlog(), 0u);

            // A well-behaved stream opened afterwards is accepted and answered.
            std::uint32_t good = take_id();
            std::string request = "hello";
            CO_ASSERT_OK(co_await peer.raw->write_all(whole_stream(good, request)));
            auto s = co_await peer.session.accept();
            CO_ASSERT_OK(s);
            EXPECT_EQ((*s)->id(), good);
            auto got = co_await p2p::read_to_end(**s, 100);
            CO_ASSERT_OK(got);
            EXPECT_EQ(std::string(got->begin(), got->end()), request);
            std::string answer = "hello back";
            std::span<const std::uint8_t> answer_bytes(reinterpret_cast<const std::uint8_t*>(answer.data()), answer.size());
            CO_ASSERT_OK(co_await (*s)->write_all(answer_bytes));
            std::vector<std::uint8_t> received;
            CO_ASSERT_OK(co_await ping_barrier(*peer.raw, 2, good, &received));
            EXPECT_EQ(std::string(received.begin(), received.end()), answer);
        }());
    }
}

struct ControlFrameAttack {
    const char* name;
    std::size_t streams;  // streams the peer opens; we accept and reset each
    std::size_t grants;   // window updates it makes us queue on one stream it keeps sending on
};

// The peer reads nothing, so everything we send stays queued; it makes us
// queue control frames (RSTs, window updates) rather than data.
TEST(YamuxHostilePeer, PeerThatNeverReadsCannotGrowOurQueueWithControlFrames) {
    const std::vector<ControlFrameAttack> attacks = {
        {"20,000 streams opened that we reset", 20'000, 0},
        {"one stream fed 300 times half a window that we read", 0, 300},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        asio::io_context io;
        p2p::testing::PipeOptions pipe;
        pipe.capacity = 4096;
        YamuxConfig config;
        config.max_streams = 32;
        config.max_pending_control_frames = 8;
        // Window growth would spread the grants; the attack wants many of them.
        config.max_stream_receive_window = config.initial_window;
        auto peer = make_raw_peer(io, config, pipe);
        bool grants_done = false;
        asio::co_spawn(io, [&]() -> asio::awaitable<void> {
            // One stream at a time, each reset before the next comes: the stream
            // table never fills, only our queue of RSTs could.
            for (std::size_t i = 0; i < attack.streams; ++i) {
                std::vector<std::uint8_t> syn;
                append_frame(syn, FrameType::window_update, flag::kSyn, static_cast<std::uint32_t>(1 + 2 * i), 0);
                if (!co_await peer.raw->write_all(syn)) co_return;
                auto s = co_await peer.session.accept();
                if (!s) co_return;
                (*s)->reset();  // as a negotiation that failed
            }
        }, asio::detached);
        if (attack.grants > 0) {
            asio::co_spawn(io, [&]() -> asio::awaitable<void> {
                constexpr std::uint32_t id = 1;
                const std::size_t half = config.initial_window / 2;
                std::vector<std::uint8_t> syn;
                append_frame(syn, FrameType::window_update, flag::kSyn, id, 0);
                CO_ASSERT_OK(co_await peer.raw->write_all(syn));
                auto s = co_await peer.session.accept();
                CO_ASSERT_OK(s);
                // More than the pipe holds: our writer is stuck from here on.
                CO_ASSERT_OK(co_await (*s)->write_all(random_bytes(2 * pipe.capacity, 1)));
                std::vector<std::uint8_t> frame;
                append_frame(frame, FrameType::data, 0, id, static_cast<std::uint32_t>(half));
                frame.resize(kHeaderSize + half, 0xAB);
                std::vector<std::uint8_t> sink(half);
                for (std::size_t i = 0; i < attack.grants; ++i) {
                    // Within the credit we have granted, known without reading our updates.
                    CO_ASSERT_OK(co_await peer.raw->write_all(frame));
                    CO_ASSERT_OK(co_await p2p::read_exact(**s, sink));
                }
                grants_done = true;
            }, asio::detached);
        }
        run_until_idle(io);

        EXPECT_FALSE(peer.session.is_closed());
        // Queued and in flight: at most the stream table's worth of leftovers and
        // the peer-requested frames, twice over (one batch each).
        std::size_t bound = 2 * (config.max_streams + config.max_pending_control_frames);
        EXPECT_LE(peer.session.outgoing_frames_high_water(), bound);
        EXPECT_LE(peer.session.outgoing_high_water(), 2 * (2 * pipe.capacity + config.split_send_size + bound * kHeaderSize));
        EXPECT_EQ(grants_done, attack.grants > 0);
        peer.raw.reset();
        run_until_idle(io);
        EXPECT_TRUE(peer.session.is_closed());
    }
}

TEST(YamuxHostilePeer, CloseCompletesAgainstAPeerThatNeverReads) {
    asio::io_context io;
    p2p::testing::PipeOptions pipe;
    pipe.capacity = 4096;
    YamuxConfig config;
    config.write_timeout = std::chrono::milliseconds(200);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto peer = make_raw_peer(io, config, pipe);
        std::vector<std::uint8_t> syns;
        for (std::uint32_t id : {1u, 3u, 5u}) append_frame(syns, FrameType::window_update, flag::kSyn, id, 0);
        CO_ASSERT_OK(co_await peer.raw->write_all(syns));
        std::vector<StreamPtr> open;
        for (int i = 0; i < 2; ++i) {
            auto s = co_await peer.session.accept();
            CO_ASSERT_OK(s);
            // Queued at once, never read by the peer: the writer stays stuck.
            CO_ASSERT_OK(co_await (*s)->write_all(random_bytes(64 * 1024, i)));
            open.push_back(std::move(*s));
        }
        auto closed = co_await peer.session.close();
        CO_ASSERT_TRUE(!closed);
        EXPECT_EQ(closed.error().code(), StreamError::timed_out);
        EXPECT_TRUE(peer.session.is_closed());
        EXPECT_EQ(peer.session.num_streams(), 0u);
        EXPECT_EQ(peer.session.accept_backlog(), 0u);
        // The connection is gone, not just our half of it.
        std::uint8_t byte;
        EXPECT_FALSE((co_await peer.raw->read_some({&byte, 1})).ok());
        EXPECT_FALSE((co_await open.front()->write_all({&byte, 1})).ok());
    }(), std::chrono::seconds(30));
}

}  // namespace
