// Delay, Interval and the task helpers: firing, waking, resets, destruction
// while pending, timeouts and detached tasks that throw.
#include "p2p/runtime/delay.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "p2p/log/capture_sink.hpp"
#include "p2p/runtime/channel.hpp"
#include "p2p/runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace {

using namespace p2p::rt;
using namespace p2p::rt::testing;

TEST(Delay, WakesThePollerWhenTheDeadlinePasses) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Notify woken;
        Delay d(ex, 5ms);
        if (!d.poll(woken.waker())) co_await woken.wait();
        EXPECT_TRUE(d.is_elapsed());
        EXPECT_TRUE(d.poll(woken.waker()));
    });
}

TEST(Delay, ResetToAnEarlierDeadlineReArmsTheTimer) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Notify woken;
        Delay d(ex, 1h);
        EXPECT_FALSE(d.poll(woken.waker()));
        d.reset(2ms);
        for (int i = 0; i < 100 && !d.poll(woken.waker()); ++i) co_await woken.wait();
        EXPECT_TRUE(d.is_elapsed());
    });
}

TEST(Delay, CanBeDestroyedWhileItsTimerIsPending) {
    asio::io_context io;
    CountingWaker w;
    {
        auto d = std::make_unique<Delay>(io.get_executor(), 1h);
        EXPECT_FALSE(d->poll(w.waker));
    }
    io.run();  // runs the cancelled timer's callback; returns as nothing is left
    EXPECT_EQ(w.wakes(), 0);
}

// Poll code re-arms its delay on every poll, mostly at an unchanged deadline.
// Each needless cancel would leave an aborted completion to run: a one-thread
// loop that runs ready work a handler at a time then never catches up with it.
TEST(Delay, ReArmingAtTheSameDeadlineQueuesNoWork) {
    asio::io_context io;
    CountingWaker w;
    Delay d(io.get_executor(), 1h);
    EXPECT_FALSE(d.poll(w.waker));
    for (int i = 0; i < 100; ++i) {
        d.reset_at(d.deadline());
        EXPECT_FALSE(d.poll(w.waker));
    }
    EXPECT_EQ(io.poll(), 0u) << "nothing became ready";

    // A deadline that does move still counts, and the old timer never wakes.
    d.reset(0ms);
    EXPECT_TRUE(d.poll(w.waker));
    d.reset_at(d.deadline());
    EXPECT_TRUE(d.poll(w.waker));
    EXPECT_EQ(io.poll(), 1u) << "the one cancelled wait";
    EXPECT_EQ(w.wakes(), 0);
}

TEST(Interval, TicksRepeatedlyAndCanTickAtOnce) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Notify woken;
        Interval hourly(ex, 1h);
        EXPECT_FALSE(hourly.poll_tick(woken.waker())) << "the first tick comes after one period";

        Interval every(ex, 2ms);
        int ticks = 0;
        for (int i = 0; i < 1000 && ticks < 3; ++i) {
            if (every.poll_tick(woken.waker()))
                ++ticks;
            else
                co_await woken.wait();
        }
        EXPECT_EQ(ticks, 3);

        Interval now(ex, 1h, 0s);
        EXPECT_TRUE(now.poll_tick(woken.waker()));
        EXPECT_FALSE(now.poll_tick(woken.waker()));
    });
}

TEST(Task, SpawnDetachedLogsAnEscapingExceptionAndGoesOn) {
    auto sink = std::make_shared<p2p::log::CaptureSink>();
    p2p::log::install(sink, p2p::log::Level::Warn);
    asio::io_context io;
    bool ran = false;
    bool after = false;
    spawn_detached(
        io,
        [](bool& ran) -> asio::awaitable<void> {
            ran = true;
            throw std::runtime_error("disk on fire");
            co_return;
        }(ran),
        "p2p::test");
    // A function object is kept alive, captures and all, while its coroutine runs.
    spawn_detached(io, [&after, text = std::string("kept")]() -> asio::awaitable<void> {
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        after = text == "kept";
    }, "p2p::test");
    io.run();
    p2p::log::install(nullptr, p2p::log::Level::Off);
    EXPECT_TRUE(ran);
    EXPECT_TRUE(after);
    EXPECT_TRUE(sink->contains(p2p::log::Level::Error, "p2p::test", "task ended by an exception: disk on fire"));
}

TEST(Task, WithTimeoutGivesTheResultOrNothingAndCancelsTheLoser) {
    run_on_pool(2, [](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = channel<int>(2);
        EXPECT_EQ(co_await with_timeout(rx.receive(), 1ms), std::nullopt) << "nothing was sent";
        EXPECT_TRUE(tx.try_send(4));
        auto got = co_await with_timeout(rx.receive(), 10s);
        EXPECT_TRUE(got && *got);
        if (got && *got) {
            EXPECT_EQ(**got, 4);
        }

        Notify never;
        EXPECT_FALSE(co_await with_timeout(never.wait(), 1ms));
        never.notify();
        EXPECT_TRUE(co_await with_timeout(never.wait(), 10s)) << "the permit was kept for this wait";
    });
}

}  // namespace
