// RwLock and Locked<T>: sharing, exclusion, arrival order, cancellation, and
// a stress run on a thread pool.
#include "p2p/runtime/rwlock.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/runtime/channel.hpp"
#include "p2p/runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace {

using namespace p2p::rt;
using namespace p2p::rt::testing;

// Two read guards coexist, and a writer is refused until the last of them is gone; a held write
// guard then refuses both kinds.
TEST(RwLock, ReadersShareAndAWriterHasItAlone) {
    RwLock lock;
    auto r1 = lock.try_read();
    auto r2 = lock.try_read();
    ASSERT_TRUE(r1 && r2);
    EXPECT_FALSE(lock.try_write());
    r1.reset();
    // Releasing one of two readers is not enough: a write is granted only once no reader holds the
    // lock.
    EXPECT_FALSE(lock.try_write());
    r2.reset();
    auto w = lock.try_write();
    ASSERT_TRUE(w);
    EXPECT_FALSE(lock.try_read());
    EXPECT_FALSE(lock.try_write());
    // Unlocking through the guard releases the write hold while the guard object still exists, so
    // a read is granted at once.
    w->unlock();
    EXPECT_TRUE(lock.try_read());
}

TEST(RwLock, WaitersAreServedInArrivalOrderAndAWaitingWriterHoldsBackLaterReaders) {
    asio::io_context io;
    RwLock lock;
    auto held = lock.try_read();
    // w1 queues behind the held read, and the readers queued after it must not jump ahead of it.
    auto w1 = spawn_cancellable(io, lock.write());
    settle(io);
    // Only a reader holds the lock, yet try_read fails because a writer is queued.
    EXPECT_FALSE(lock.try_read()) << "a reader must not overtake a waiting writer";
    auto r2 = spawn_cancellable(io, lock.read());
    auto r3 = spawn_cancellable(io, lock.read());
    auto w2 = spawn_cancellable(io, lock.write());
    auto r4 = spawn_cancellable(io, lock.read());
    settle(io);
    EXPECT_FALSE(w1.outcome->done || r2.outcome->done);

    // With the sole reader gone, the head of the queue, w1, gets the lock; r2 stays queued behind
    // it.
    held.reset();
    settle(io);
    ASSERT_TRUE(w1.outcome->done);
    EXPECT_FALSE(r2.outcome->done);

    // Releasing w1 grants the run of readers at the head of the queue, r2 and r3 together; w2
    // stops the run, so r4 waits even though readers hold the lock.
    w1.outcome->value.reset();  // release the first writer: both readers before w2 go together
    settle(io);
    EXPECT_TRUE(r2.outcome->done && r3.outcome->done);
    EXPECT_FALSE(w2.outcome->done || r4.outcome->done);

    // w2 still waits for r3; it is granted only when both readers of the run have left.
    r2.outcome->value.reset();
    settle(io);
    EXPECT_FALSE(w2.outcome->done);
    r3.outcome->value.reset();
    settle(io);
    ASSERT_TRUE(w2.outcome->done);
    EXPECT_FALSE(r4.outcome->done);

    w2.outcome->value.reset();
    settle(io);
    EXPECT_TRUE(r4.outcome->done);
}

TEST(RwLock, CancelledAcquisitionsHoldNothingAndUnblockThoseBehind) {
    struct Case {
        std::string name;
        bool after_grant;  // the lock was already handed to the writer when it was cancelled
    };
    for (const Case& c : {Case{"writer cancelled while waiting", false}, Case{"writer cancelled after grant", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        RwLock lock;
        auto held = lock.try_read();
        auto writer = spawn_cancellable(io, lock.write());
        settle(io);
        auto reader = spawn_cancellable(io, lock.read());
        settle(io);
        run_inside(io, [&] {
            // Run inside the context, the release hands the lock to the writer before the
            // cancellation arrives, so the cancel must also give back a grant the coroutine never
            // took.
            if (c.after_grant) held.reset();  // hands the lock to the writer; it has not run yet
            writer.cancel();
        });
        // In both cases the writer ends aborted and holds nothing, so the reader queued behind it
        // is granted.
        EXPECT_TRUE(writer.outcome->aborted);
        ASSERT_TRUE(reader.outcome->done) << "the reader behind the cancelled writer must go on";
        EXPECT_TRUE(reader.outcome->value && *reader.outcome->value);
        held.reset();
        reader.outcome->value.reset();
        // After the test releases everything, a write is granted, so neither cancellation left the
        // lock held.
        EXPECT_TRUE(lock.try_write()) << "nothing may stay locked";
    }
}

TEST(LockedValue, GuardsGiveAccessToTheValue) {
    asio::io_context io;
    auto shared = make_locked<std::vector<int>>(std::vector<int>{1});
    auto writing = spawn_cancellable(io, [](std::shared_ptr<Locked<std::vector<int>>> s) -> asio::awaitable<void> {
        auto w = co_await s->write();
        w->push_back(2);
    }(shared));
    settle(io);
    ASSERT_TRUE(writing.outcome->done);
    auto r = shared->try_read();
    ASSERT_TRUE(r);
    // r holds a read guard, and the guard dereferences to the vector, which shows the earlier
    // writer's push_back.
    EXPECT_EQ(**r, (std::vector<int>{1, 2}));
    // The live read guard r keeps the value from being written.
    EXPECT_FALSE(shared->try_write());
}

TEST(RwLock, StressOnAThreadPoolKeepsExclusionAndLosesNoWakeUp) {
    struct Counters {
        mutable std::atomic<int> readers{0};  // readers count themselves in
        std::atomic<int> writers{0};
        // A plain counter, changed only under a write guard; the final check compares it with the
        // atomic count each writer bumps.
        long writes = 0;
    };
    constexpr int tasks = 16;
    constexpr int rounds = 400;
    std::atomic<long> expected_writes{0};
    auto shared = make_locked<Counters>();
    run_on_pool(8, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        // The capacity equals the task count, so no task's closing send has to wait.
        auto finished = channel<int>(tasks);
        for (int t = 0; t < tasks; ++t) {
            // Every fourth task gives up waits after a few microseconds, on a strand.
            bool impatient = t % 4 == 3;
            // Impatient tasks run on strands, so their timeouts race with grants handed out from
            // the other pool threads.
            auto where = impatient ? asio::any_io_executor(asio::make_strand(ex)) : ex;
            spawn_detached(where, [](std::shared_ptr<Locked<Counters>> s, Sender<int> done, int t, bool impatient,
                                     std::atomic<long>& expected) -> asio::awaitable<void> {
                for (int i = 0; i < rounds; ++i) {
                    // About a third of rounds write; for t = 0 they are i = 0, 3, 6 and so on, and
                    // other t shift the pattern.
                    bool write = (i + t) % 3 == 0;
                    // Limits of 0 to 6 microseconds make many timed acquisitions give up either
                    // while queued or just after being granted.
                    auto limit = std::chrono::microseconds(i % 7);
                    if (write) {
                        std::optional<Locked<Counters>::WriteGuard> w;
                        if (impatient) {
                            w = co_await with_timeout(s->write(), limit);
                            // A timed-out acquisition skips the round without counting a write, so
                            // expected_writes stays equal to writes.
                            if (!w) continue;
                        } else {
                            w.emplace(co_await s->write());
                        }
                        // fetch_add returning 0 proves no other writer is inside, and readers at 0
                        // proves no reader is.
                        EXPECT_EQ((*w)->writers.fetch_add(1), 0);
                        EXPECT_EQ((*w)->readers.load(), 0);
                        ++(*w)->writes;
                        expected.fetch_add(1);
                        // Yielding while holding the lock lets other tasks run and try to get in,
                        // which would expose broken exclusion.
                        co_await asio::post(asio::use_awaitable);  // hold it across a pause
                        (*w)->writers.fetch_sub(1);
                    } else {
                        std::optional<Locked<Counters>::ReadGuard> r;
                        if (impatient) {
                            r = co_await with_timeout(s->read(), limit);
                            if (!r) continue;
                        } else {
                            r.emplace(co_await s->read());
                        }
                        (*r)->readers.fetch_add(1);
                        EXPECT_EQ((*r)->writers.load(), 0);
                        co_await asio::post(asio::use_awaitable);
                        (*r)->readers.fetch_sub(1);
                    }
                }
                co_await done.send(t);
            }(shared, finished.first, t, impatient, expected_writes), "p2p::test");
        }
        // All 16 tasks must report; a lost wake-up would hang here until the run_on_pool watchdog
        // fails the test.
        for (int t = 0; t < tasks; ++t) EXPECT_TRUE(co_await finished.second.receive());
        // Once every task is done, this write acquisition sees the final count, which must match
        // every write that was made.
        auto w = co_await shared->write();
        EXPECT_EQ(w->writes, expected_writes.load());
    });
}

}  // namespace
