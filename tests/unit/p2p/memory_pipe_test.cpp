// The in-memory test stream: ordering, back-pressure, half-close, drop, faults,
// and the scripted end.
#include "p2p/testing/memory_pipe.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>

#include "p2p/stream/stream_errors.hpp"

#include "yamux_test_support.hpp"

namespace {

using namespace yamux_test;
using p2p::testing::make_memory_pipe;
using p2p::testing::MemoryStream;
using p2p::testing::PipeFaults;
using p2p::testing::PipeOptions;

TEST(MemoryPipe, CarriesBytesBothWaysWithShortReadsAndHalfClose) {
    asio::io_context io;
    PipeOptions options;
    // Reads from the first end return at most 3 bytes however large the buffer, so the first
    // read_some below gets 3 of the 1000 bytes.
    options.first.max_read_chunk = 3;
    auto [a, b] = make_memory_pipe(io.get_executor(), options);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        // random_bytes with equal arguments gives equal bytes, which the comparisons after each
        // transfer rely on.
        auto data = random_bytes(1000, 1);
        CO_ASSERT_OK(co_await b->write_all(data));
        CO_ASSERT_OK(co_await b->close_write());
        std::uint8_t buf[100];
        auto n = co_await a->read_some(buf);
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 3u);  // short reads on the first end
        // b's close_write ends the stream after the remaining 997 bytes, so read_to_end returns
        // them. The 2000 is only a ceiling.
        auto rest = co_await p2p::read_to_end(*a, 2000);
        CO_ASSERT_OK(rest);
        // The 3 bytes from the short read are put back in front before comparing with what b
        // wrote.
        rest->insert(rest->begin(), buf, buf + 3);
        EXPECT_TRUE(*rest == data);

        // The other direction is still open after b's half-close.
        CO_ASSERT_OK(co_await a->write_all(data));
        std::vector<std::uint8_t> got(1000);
        CO_ASSERT_OK(co_await p2p::read_exact(*b, got));
        EXPECT_TRUE(got == data);
        EXPECT_FALSE((co_await b->write_all(data)).ok());  // write after close_write
    }());
}

TEST(MemoryPipe, WriterWaitsAtCapacityAndDroppedEndEndsTheOther) {
    asio::io_context io;
    PipeOptions options;
    // With room for only 100 bytes, the 250-byte write cannot finish until the other end reads.
    options.capacity = 100;
    auto [a, b] = make_memory_pipe(io.get_executor(), options);
    bool written = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto data = random_bytes(250, 2);
        EXPECT_TRUE((co_await a->write_all(data)).ok());
        written = true;
    }, asio::detached);
    run_until_idle(io);
    // The writer is parked, not failed: the loop went idle with write_all still waiting.
    EXPECT_FALSE(written);
    std::vector<std::uint8_t> got(250);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await p2p::read_exact(*b, got)).ok());
    }, asio::detached);
    run_until_idle(io);
    // Once read_exact drains b, both coroutines finish in the same idle run and the bytes arrive
    // whole.
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == random_bytes(250, 2));

    // a.reset() destroys the owning pointer, dropping that end. This differs from c->reset()
    // below, which resets a stream that is still owned.
    a.reset();  // dropped: b reads the end and cannot write
    run_bounded(io, [&]() -> asio::awaitable<void> {
        std::uint8_t byte;
        auto n = co_await b->read_some({&byte, 1});
        CO_ASSERT_OK(n);
        // A zero-byte read means end of stream, and writing toward the dropped end fails.
        EXPECT_EQ(*n, 0u);
        EXPECT_FALSE((co_await b->write_all({&byte, 1})).ok());
    }());
}

TEST(MemoryPipe, FailsFromTheNthOperationAndResetBreaksBothEnds) {
    asio::io_context io;
    PipeOptions options;
    // Operations on the second end are counted from 1, so its first two writes pass and the third
    // fails.
    options.second.fail_at_operation = 3;
    auto [a, b] = make_memory_pipe(io.get_executor(), options);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        std::uint8_t byte = 9;
        CO_ASSERT_OK(co_await b->write_all({&byte, 1}));
        CO_ASSERT_OK(co_await b->write_all({&byte, 1}));
        EXPECT_FALSE((co_await b->write_all({&byte, 1})).ok());
        // The pipe is broken for the other end as well, buffered bytes or not.
        EXPECT_FALSE((co_await a->read_some({&byte, 1})).ok());
    }());

    auto [c, d] = make_memory_pipe(io.get_executor());
    bool failed = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::uint8_t byte;
        failed = !(co_await d->read_some({&byte, 1})).ok();
    }, asio::detached);
    run_until_idle(io);
    // The reader spawned above is waiting on an empty pipe, and resetting c wakes it with an
    // error.
    c->reset();  // wakes the waiting reader on the other end
    run_until_idle(io);
    EXPECT_TRUE(failed);
}

// A reset or a stall after N bytes read: the reader gets exactly the first N
// bytes, then an error, or nothing until the stream is reset.
TEST(MemoryPipe, ResetsOrStallsAfterNBytesRead) {
    struct Case {
        const char* name;
        PipeFaults faults;
        bool stalls;
    };
    PipeFaults reset_after, stall_after;
    reset_after.reset_after_read = 300;
    // With 64-byte chunks the 300 bytes arrive over several reads, so the limit is counted across
    // reads.
    reset_after.max_read_chunk = 64;
    stall_after.stall_after_read = 300;
    const Case cases[] = {{"reset after 300", reset_after, false}, {"stall after 300", stall_after, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        PipeOptions options;
        options.first = c.faults;
        auto [a, b] = make_memory_pipe(io.get_executor(), options);
        std::vector<std::uint8_t> got(300);
        std::optional<bool> last_read_failed;
        // a and b are captured as raw pointers. Their owners live to the end of the loop
        // iteration, after the last run_until_idle.
        asio::co_spawn(io, [&, a = a.get(), b = b.get()]() -> asio::awaitable<void> {
            // b writes 1000 bytes, but the reader gets only the first 300 before the fault.
            CO_ASSERT_OK(co_await b->write_all(random_bytes(1000, 3)));
            CO_ASSERT_OK(co_await p2p::read_exact(*a, got));
            std::uint8_t byte;
            last_read_failed = !(co_await a->read_some({&byte, 1})).ok();
        }, asio::detached);
        run_until_idle(io);
        EXPECT_TRUE(std::equal(got.begin(), got.end(), random_bytes(1000, 3).begin()));
        // A stalled read does not return while the loop is idle. Resetting b wakes it with a
        // failure, so both cases reach the same final check.
        if (c.stalls) {
            EXPECT_FALSE(last_read_failed) << "a stalled read returned";
            b->reset();
            run_until_idle(io);
        }
        EXPECT_EQ(last_read_failed, true);
    }
}

// A scripted end reads its input in chunks, then the end (or nothing until
// reset), and keeps what is written, its close and its reset.
TEST(MemoryPipe, ScriptedEndReadsItsInputAndKeepsWhatIsWritten) {
    asio::io_context io;
    // The scripted end holds 20 bytes of input and hands them out at most 7 per read: 7 first,
    // then the other 13 up to the end.
    MemoryStream ends(io.get_executor(), random_bytes(20, 4), 7);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        std::uint8_t buf[100];
        auto n = co_await ends.read_some(buf);
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 7u);
        auto rest = co_await p2p::read_to_end(ends, 100);
        CO_ASSERT_OK(rest);
        EXPECT_EQ(rest->size(), 13u);
        CO_ASSERT_OK(co_await ends.write_all(random_bytes(5000, 5)));
        CO_ASSERT_OK(co_await ends.close_write());
        EXPECT_FALSE((co_await ends.write_all(random_bytes(1, 6))).ok());
    }());
    // log() keeps all 5000 written bytes, records the close and shows that no reset happened.
    EXPECT_EQ(ends.log()->written, random_bytes(5000, 5));
    EXPECT_TRUE(ends.log()->write_closed);
    EXPECT_FALSE(ends.log()->was_reset);

    // The trailing true makes the stream wait after its 3 input bytes instead of reporting the
    // end, so the second read waits until the reset.
    MemoryStream stalls(io.get_executor(), random_bytes(3, 7), 7, true);
    std::optional<std::error_code> outcome;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        std::uint8_t buf[10];
        (void)co_await stalls.read_some(buf);
        auto r = co_await stalls.read_some(buf);
        outcome = r ? std::error_code() : r.error().code();
    }, asio::detached);
    run_until_idle(io);
    EXPECT_FALSE(outcome);
    stalls.reset();
    run_until_idle(io);
    // The waiting read fails with StreamError::reset, and the log records the reset.
    EXPECT_EQ(outcome, p2p::StreamError::reset);
    EXPECT_TRUE(stalls.log()->was_reset);
}

}  // namespace
