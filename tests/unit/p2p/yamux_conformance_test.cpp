// The muxer conformance cases run on Yamux, over a plain pipe and over one that
// splits every read into a few bytes (frames and headers arrive in pieces).
#include <gtest/gtest.h>

#include "muxer_conformance.hpp"

namespace {

using namespace muxer_conformance;

// name becomes the test's name suffix; max_read_chunk caps how many bytes a single read on either
// pipe end returns.
struct PipeCase {
    const char* name;
    std::size_t max_read_chunk;
};

class YamuxConformance : public ::testing::TestWithParam<PipeCase> {
protected:
    // Each test gets a fresh io_context and client/server session pair, and the shared body drives
    // them through MuxerPair.
    void run(asio::awaitable<void> (*body)(MuxerPair&)) {
        asio::io_context io;
        p2p::testing::PipeOptions pipe;
        pipe.first.max_read_chunk = GetParam().max_read_chunk;
        pipe.second.max_read_chunk = GetParam().max_read_chunk;
        auto pair = make_session_pair(io, {}, pipe);
        // The callbacks' side argument indexes this array: 0 is the client, 1 is the server.
        p2p::yamux::Session* sides[2] = {&pair.client, &pair.server};
        // The callbacks are, in order: open a stream, accept one, close the session, and report
        // the session's current holdings. They capture locals by reference, which stay valid
        // because run_bounded finishes inside run.
        MuxerPair m{
            [&](int side) -> asio::awaitable<StreamResult> {
                auto s = co_await sides[side]->open_stream();
                // A failed open or accept is passed on as the error of StreamResult, and the Yamux
                // stream is wrapped as a plain ByteStreamPtr.
                if (!s) co_return s.error();
                co_return p2p::ByteStreamPtr(std::move(*s));
            },
            [&](int side) -> asio::awaitable<StreamResult> {
                auto s = co_await sides[side]->accept();
                if (!s) co_return s.error();
                co_return p2p::ByteStreamPtr(std::move(*s));
            },
            [&](int side) -> asio::awaitable<void> { (void)co_await sides[side]->close(); },
            [&](int side) {
                const auto& s = *sides[side];
                return MuxerHoldings{s.num_streams(), s.accept_backlog(), s.unread_bytes(), s.outgoing_bytes(),
                                     s.is_closed()};
            },
        };
        run_bounded(io, body(m));
    }
};

TEST_P(YamuxConformance, SimpleEcho) { run(simple_echo); }
TEST_P(YamuxConformance, StressBothWays) { run(stress_both_ways); }
TEST_P(YamuxConformance, ManyConcurrentOpens) { run(many_concurrent_opens); }
TEST_P(YamuxConformance, WriteAfterCloseFails) { run(write_after_close_fails); }
TEST_P(YamuxConformance, ResetFailsBothSides) { run(reset_fails_both_sides); }
TEST_P(YamuxConformance, CloseReleasesBuffersOfOpenStreams) { run(close_releases_buffers_of_open_streams); }

// The largest size_t means reads are never split. A cap of 7 splits each 12-byte Yamux header over
// at least two reads.
INSTANTIATE_TEST_SUITE_P(Pipes, YamuxConformance,
                         ::testing::Values(PipeCase{"whole", std::numeric_limits<std::size_t>::max()},
                                           PipeCase{"short_reads", 7}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
