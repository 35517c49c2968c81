// Feeds arbitrary bytes to a Yamux session as its peer: the session may accept
// streams, answer, or give up with a go-away, but must not crash, hang or leak
// (LeakSanitizer fails the run), and its queues stay within their bounds.
// Accepted streams are read and answered so that data and window paths run too.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "p2p/testing/memory_pipe.hpp"
#include "p2p/yamux/session.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace asio = boost::asio;

namespace {

asio::awaitable<void> serve(p2p::yamux::Session& session) {
    for (int i = 0; i < 64; ++i) {
        auto stream = co_await session.accept();
        if (!stream) co_return;
        std::uint8_t buf[512];
        auto n = co_await (*stream)->read_some(buf);
        if (n && *n > 0) (void)co_await (*stream)->write_all(std::span(buf, *n));
        if (i % 2 == 0) (void)co_await (*stream)->close_write();
    }
}

// Aborts (a crash to the fuzzer) when a queue the peer can grow went past its bound.
void check_bounds(const p2p::yamux::Session& session, const p2p::yamux::YamuxConfig& config) {
    // Queued and in flight: gated frames, one window update or leftover frame per
    // stream slot, the peer-requested frames and a go-away, one batch each.
    const std::size_t frames = 2 * (config.max_buffered_frames + config.max_streams + config.max_pending_control_frames + 1);
    bool ok = session.accept_backlog() <= config.max_accept_backlog && session.num_streams() <= config.max_streams &&
              session.outgoing_frames_high_water() <= frames;
    if (!ok) {
        std::fprintf(stderr, "yamux bound broken: backlog %zu, streams %zu, frames %zu\n", session.accept_backlog(),
                     session.num_streams(), session.outgoing_frames_high_water());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    asio::io_context io;
    p2p::testing::PipeOptions pipe;
    pipe.capacity = 4096;
    pipe.first.max_read_chunk = 1 + (size % 37);
    auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor(), pipe);
    p2p::yamux::YamuxConfig config;
    config.max_streams = 16;
    config.max_accept_backlog = 4;
    config.max_pending_control_frames = 8;
    config.max_buffered_frames = 32;
    {
        p2p::yamux::Session session(std::move(ours), p2p::yamux::Role::server, config);
        asio::co_spawn(io, serve(session), asio::detached);
        asio::co_spawn(io, [&, raw = theirs.get()]() -> asio::awaitable<void> {
            (void)co_await raw->write_all(std::span(data, size));
            (void)co_await raw->close_write();
        }, asio::detached);
        vorn_fuzz::run_ready_handlers(io);
        check_bounds(session, config);
        // The peer goes away. Its writer may still wait for room in the pipe, so the
        // pipe is broken (failing that write) rather than the end destroyed under it.
        theirs->reset();
        vorn_fuzz::run_ready_handlers(io);
        check_bounds(session, config);
    }
    vorn_fuzz::run_ready_handlers(io);
    return 0;
}
