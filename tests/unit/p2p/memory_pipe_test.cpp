// The in-memory test pipe: ordering, back-pressure, half-close, drop, and faults.
#include "p2p/testing/memory_pipe.hpp"

#include <gtest/gtest.h>

#include "yamux_test_support.hpp"

namespace {

using namespace yamux_test;
using p2p::testing::make_memory_pipe;
using p2p::testing::PipeOptions;

TEST(MemoryPipe, CarriesBytesBothWaysWithShortReadsAndHalfClose) {
    asio::io_context io;
    PipeOptions options;
    options.first.max_read_chunk = 3;
    auto [a, b] = make_memory_pipe(io.get_executor(), options);
    run_bounded(io, [&]() -> asio::awaitable<void> {
        auto data = random_bytes(1000, 1);
        CO_ASSERT_OK(co_await b->write_all(data));
        CO_ASSERT_OK(co_await b->close_write());
        std::uint8_t buf[100];
        auto n = co_await a->read_some(buf);
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 3u);  // short reads on the first end
        auto rest = co_await p2p::read_to_end(*a, 2000);
        CO_ASSERT_OK(rest);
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
    options.capacity = 100;
    auto [a, b] = make_memory_pipe(io.get_executor(), options);
    bool written = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        auto data = random_bytes(250, 2);
        EXPECT_TRUE((co_await a->write_all(data)).ok());
        written = true;
    }, asio::detached);
    run_until_idle(io);
    EXPECT_FALSE(written);
    std::vector<std::uint8_t> got(250);
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
        EXPECT_TRUE((co_await p2p::read_exact(*b, got)).ok());
    }, asio::detached);
    run_until_idle(io);
    EXPECT_TRUE(written);
    EXPECT_TRUE(got == random_bytes(250, 2));

    a.reset();  // dropped: b reads the end and cannot write
    run_bounded(io, [&]() -> asio::awaitable<void> {
        std::uint8_t byte;
        auto n = co_await b->read_some({&byte, 1});
        CO_ASSERT_OK(n);
        EXPECT_EQ(*n, 0u);
        EXPECT_FALSE((co_await b->write_all({&byte, 1})).ok());
    }());
}

TEST(MemoryPipe, FailsFromTheNthOperationAndResetBreaksBothEnds) {
    asio::io_context io;
    PipeOptions options;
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
    c->reset();  // wakes the waiting reader on the other end
    run_until_idle(io);
    EXPECT_TRUE(failed);
}

}  // namespace
