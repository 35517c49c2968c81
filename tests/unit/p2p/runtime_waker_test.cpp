// Waker and Notify: the stored permit, no inline resumption, cancellation,
// and a notify/wait race loop across threads.
#include "p2p/runtime/waker.hpp"

#include <gtest/gtest.h>

#include "runtime_test_support.hpp"

namespace {

using namespace p2p::rt;
using namespace p2p::rt::testing;

// The default Waker does nothing and counts as the same as another default one, copies of a waker
// keep its target, and a Notify hands out wakers that match one another.
TEST(Waker, DefaultDoesNothingAndSameTargetIsRecognised) {
    Waker noop;
    noop.wake();
    EXPECT_TRUE(noop.is_noop());
    EXPECT_TRUE(noop.same_as(Waker()));
    CountingWaker a;
    CountingWaker b;
    Waker copy = a.waker;
    copy.wake();
    copy.wake();
    EXPECT_EQ(a.wakes(), 2);
    EXPECT_TRUE(copy.same_as(a.waker));
    EXPECT_FALSE(copy.same_as(b.waker));
    Notify n;
    EXPECT_TRUE(n.waker().same_as(n.waker()));
}

TEST(Notify, PermitIsStoredOnceAndTakenByTheNextWait) {
    asio::io_context io;
    Notify n;
    n.notify();
    n.notify();  // permits do not add up
    // The stored permit lets the first wait finish as soon as it runs.
    auto first = spawn_cancellable(io, n.wait());
    settle(io);
    EXPECT_TRUE(first.outcome->done);
    auto second = spawn_cancellable(io, n.wait());
    settle(io);
    // The permit was taken, so this wait stays pending.
    EXPECT_FALSE(second.outcome->done);
    n.waker().wake();
    EXPECT_FALSE(second.outcome->done) << "notify must not resume the waiter inline";
    settle(io);
    EXPECT_TRUE(second.outcome->done);
}

TEST(Notify, CancelledWaitLeavesThePermitForTheNextWait) {
    struct Case {
        const char* name;
        bool notified_first;  // the wait had been woken but had not run when cancelled
    };
    for (const Case& c : {Case{"cancelled while waiting", false}, Case{"cancelled after the wake", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        Notify n;
        auto waiting = spawn_cancellable(io, n.wait());
        settle(io);
        run_inside(io, [&] {
            // The notify wakes the pending wait before the cancel reaches it, so the cancel must
            // put the consumed permit back.
            if (c.notified_first) n.notify();
            waiting.cancel();
        });
        EXPECT_TRUE(waiting.outcome->aborted);
        auto next = spawn_cancellable(io, n.wait());
        settle(io);
        // The next wait finishes at once only in the notified case, where the permit was returned;
        // otherwise it waits for a fresh notify.
        EXPECT_EQ(next.outcome->done, c.notified_first);
        if (!next.outcome->done) {
            n.notify();
            settle(io);
            EXPECT_TRUE(next.outcome->done);
        }
    }
}

TEST(Notify, DestroyingItAbortsTheWaiter) {
    asio::io_context io;
    auto n = std::make_unique<Notify>();
    // The waiting coroutine holds the Notify by reference, and destroying it must end the wait
    // with operation_aborted.
    auto waiting = spawn_cancellable(io, [](Notify& n) -> asio::awaitable<void> { co_await n.wait(); }(*n));
    settle(io);
    n.reset();
    settle(io);
    EXPECT_TRUE(waiting.outcome->aborted);
}

TEST(Notify, NoWakeUpIsLostInAPingPongAcrossThreads) {
    constexpr int rounds = 5000;
    // Over 5000 rounds on four threads each side notifies and then waits in turn, so a single lost
    // permit stalls both and the watchdog reports a timeout.
    run_on_pool(4, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        Notify ping;
        Notify pong;
        std::atomic<int> answered{0};
        asio::co_spawn(
            ex,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                    co_await ping.wait();
                    answered.fetch_add(1);
                    pong.notify();
                }
            },
            asio::detached);
        for (int i = 0; i < rounds; ++i) {
            ping.notify();
            co_await pong.wait();
        }
        // Each pong follows an increment, so after the last pong every round has been answered.
        EXPECT_EQ(answered.load(), rounds);
    });
}

}  // namespace
