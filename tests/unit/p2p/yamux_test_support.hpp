// Helpers for the Yamux tests: a bounded run of one test coroutine, a session pair
// over a memory pipe, and raw frame I/O for playing a misbehaving peer.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <algorithm>
#include <cstring>
#include <span>
#include <utility>
#include <vector>

#include "p2p/testing/memory_pipe.hpp"
#include "p2p/yamux/frame.hpp"
#include "p2p/yamux/session.hpp"

// ASSERT_* cannot be used inside a coroutine (it expands to `return`).
#define CO_ASSERT_TRUE(cond)                                  \
    do {                                                      \
        if (!(cond)) {                                        \
            ADD_FAILURE() << "Expected true: " #cond;         \
            co_return;                                        \
        }                                                     \
    } while (0)

#define CO_ASSERT_OK(result)                                                        \
    do {                                                                            \
        if (!(result)) {                                                            \
            ADD_FAILURE() << #result " failed: " << (result).error().describe();   \
            co_return;                                                              \
        }                                                                           \
    } while (0)

namespace yamux_test {

namespace asio = boost::asio;

// Runs `task` to completion on `io`; fails the test instead of hanging when it has
// not finished within the watchdog limit. Lets the io_context settle afterwards.
inline void run_bounded(asio::io_context& io, asio::awaitable<void> task,
                        std::chrono::seconds watchdog = std::chrono::seconds(120)) {
    bool done = false;
    std::exception_ptr error;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
        error = e;
        done = true;
    });
    io.restart();
    auto deadline = std::chrono::steady_clock::now() + watchdog;
    // The io_context stops once nothing is left to wait for: a deadlock, not a wait.
    while (!done && !io.stopped() && std::chrono::steady_clock::now() < deadline) io.run_one_until(deadline);
    ASSERT_TRUE(done) << (io.stopped() ? "test coroutine deadlocked" : "test coroutine did not finish within the watchdog limit");
    if (error) std::rethrow_exception(error);
    for (int i = 0; i < 10000 && io.poll() > 0; ++i) {
    }
}

struct SessionPair {
    p2p::yamux::Session client;
    p2p::yamux::Session server;
};

inline SessionPair make_session_pair(asio::io_context& io, p2p::yamux::YamuxConfig config = {},
                                     p2p::testing::PipeOptions pipe = {}) {
    auto [a, b] = p2p::testing::make_memory_pipe(io.get_executor(), pipe);
    return SessionPair{p2p::yamux::Session(std::move(a), p2p::yamux::Role::client, config),
                       p2p::yamux::Session(std::move(b), p2p::yamux::Role::server, config)};
}

// Deterministic pseudo-random bytes (splitmix64), cheap enough for many MiB.
inline std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint64_t seed) {
    std::vector<std::uint8_t> out(n);
    std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (std::size_t i = 0; i < n; i += 8) {
        std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        std::memcpy(out.data() + i, &z, std::min<std::size_t>(8, n - i));
    }
    return out;
}

inline asio::awaitable<p2p::Result<void>> write_frame(p2p::ByteStream& stream, const p2p::yamux::FrameHeader& header,
                                                      std::span<const std::uint8_t> payload = {}) {
    auto bytes = p2p::yamux::encode_header(header);
    std::vector<std::uint8_t> frame(bytes.begin(), bytes.end());
    frame.insert(frame.end(), payload.begin(), payload.end());
    co_return co_await stream.write_all(frame);
}

struct RawFrame {
    p2p::yamux::FrameHeader header;
    std::vector<std::uint8_t> payload;
};

inline asio::awaitable<p2p::Result<RawFrame>> read_frame(p2p::ByteStream& stream) {
    p2p::yamux::HeaderBytes bytes;
    auto r = co_await p2p::read_exact(stream, bytes);
    if (!r) co_return r.error();
    auto header = p2p::yamux::decode_header(std::span<const std::uint8_t, p2p::yamux::kHeaderSize>(bytes));
    if (!header) co_return header.error();
    RawFrame frame{*header, {}};
    if (header->type == p2p::yamux::FrameType::data) {
        frame.payload.resize(header->length);
        auto p = co_await p2p::read_exact(stream, frame.payload);
        if (!p) co_return p.error();
    }
    co_return frame;
}

}  // namespace yamux_test

namespace yamux_test {

// Coroutines spawned together; wait_all() returns once every one has finished.
class TaskGroup {
public:
    explicit TaskGroup(const asio::any_io_executor& ex) : done_(std::make_shared<State>(ex)) {}

    void spawn(asio::awaitable<void> task) {
        ++done_->running;
        asio::co_spawn(done_->timer.get_executor(), std::move(task), [state = done_](std::exception_ptr e) {
            if (e) ADD_FAILURE() << "task ended with an exception";
            if (--state->running == 0) state->timer.cancel();
        });
    }

    asio::awaitable<void> wait_all() {
        auto state = done_;
        while (state->running > 0) co_await state->timer.async_wait(asio::as_tuple(asio::use_awaitable));
    }

private:
    struct State {
        explicit State(const asio::any_io_executor& ex) : timer(ex, asio::steady_timer::time_point::max()) {}
        asio::steady_timer timer;
        int running = 0;
    };
    std::shared_ptr<State> done_;
};

// Runs ready handlers until none is left: on one thread with in-memory pipes this
// is the point where every coroutine waits on something the test must provide.
inline void run_until_idle(asio::io_context& io) {
    io.restart();
    for (int i = 0; i < 1000000 && io.poll() > 0; ++i) {
    }
}

}  // namespace yamux_test
