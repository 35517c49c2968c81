// Bounded channel: closing, capacity and back-pressure, order, poll wakes,
// cancellation, and many producers on a thread pool.
#include "p2p/runtime/channel.hpp"

#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "p2p/runtime/task.hpp"
#include "runtime_test_support.hpp"

namespace {

using namespace p2p::rt;
using namespace p2p::rt::testing;

// Collects values in arrival order until receive yields an empty optional, which means the channel
// is closed and drained.
asio::awaitable<std::vector<int>> receive_all(Receiver<int>& rx) {
    std::vector<int> got;
    while (auto v = co_await rx.receive()) got.push_back(*v);
    co_return got;
}

template <class T>
std::optional<T> value_of(TryReceive<T> r) {
    if (T* v = std::get_if<T>(&r)) return std::move(*v);
    return std::nullopt;
}

TEST(Channel, DeliversBufferedValuesBeforeReportingClosed) {
    struct Case {
        std::string name;
        bool receiver_closes;  // otherwise the last sender goes away
    };
    // In both cases the three values already buffered must be received before the channel reports
    // Closed.
    for (const Case& c : {Case{"last sender dropped", false}, Case{"receiver closed", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = channel<int>(4);
        // The sender is kept in an optional so that reset() can drop it, which stands for the last
        // sender going away.
        auto sender = std::make_optional(std::move(tx));
        for (int i = 1; i <= 3; ++i) ASSERT_TRUE(sender->try_send(i));
        if (c.receiver_closes) {
            // A close by the receiver is seen at once by the sender, which then refuses a fourth
            // value while values 1 to 3 stay readable.
            rx.close();
            EXPECT_TRUE(sender->is_closed());
            EXPECT_FALSE(sender->try_send(4));
        } else {
            sender.reset();
        }
        // receive_all starts only after the close, so it must drain the buffer and then stop.
        auto task = spawn_cancellable(io, receive_all(rx));
        settle(io);
        ASSERT_TRUE(task.outcome->done);
        EXPECT_EQ(*task.outcome->value, (std::vector<int>{1, 2, 3}));
        EXPECT_TRUE(std::holds_alternative<Closed>(rx.try_receive()));
    }
}

TEST(Channel, ReceiverSeesClosedOnlyWhenTheLastSenderCopyGoes) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    auto first = std::make_optional(std::move(tx));
    // second is a copy of first; the channel stays open while any copy lives.
    auto second = std::make_optional(*first);
    auto receiving = spawn_cancellable(io, rx.receive());
    settle(io);
    first.reset();
    settle(io);
    EXPECT_FALSE(receiving.outcome->done);
    // With one copy left, an empty channel reads as Empty, not Closed.
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
    second.reset();
    settle(io);
    ASSERT_TRUE(receiving.outcome->done);
    // The waiting receive ends with nullopt, the closed signal, only once the second copy is gone.
    EXPECT_EQ(*receiving.outcome->value, std::nullopt);
}

TEST(Channel, SendsFailAtOnceWhenTheReceiverIsGone) {
    asio::io_context io;
    auto [tx, rx] = channel<std::unique_ptr<int>>(2);
    { auto gone = std::move(rx); }
    EXPECT_TRUE(tx.is_closed());
    auto value = std::make_unique<int>(7);
    EXPECT_FALSE(tx.try_send(value));
    ASSERT_NE(value, nullptr) << "a failed try_send must leave the value with the caller";
    CountingWaker w;
    // poll_ready reports ready on a closed channel, so a polling sender goes on to a send that
    // fails instead of waiting for room that never comes.
    EXPECT_TRUE(tx.poll_ready(w.waker)) << "poll code must not wait for a channel that is gone";
    // send on a closed channel completes with false without waiting.
    auto sending = spawn_cancellable(io, tx.send(std::make_unique<int>(8)));
    settle(io);
    ASSERT_TRUE(sending.outcome->done);
    EXPECT_FALSE(*sending.outcome->value);
}

TEST(Channel, WaitingSendFailsWhenTheReceiverGoes) {
    asio::io_context io;
    // Capacity 1 is filled by try_send(1), so send(2) has to wait until dropping the receiver ends
    // it with false.
    auto [tx, rx] = channel<int>(1);
    auto receiver = std::make_optional(std::move(rx));
    ASSERT_TRUE(tx.try_send(1));
    auto sending = spawn_cancellable(io, tx.send(2));
    settle(io);
    EXPECT_FALSE(sending.outcome->done);
    receiver.reset();
    settle(io);
    ASSERT_TRUE(sending.outcome->done);
    EXPECT_FALSE(*sending.outcome->value);
}

TEST(Channel, SenderWaitsWhileFullAndGoesOnWhenOneValueIsTaken) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    ASSERT_TRUE(tx.try_send(1));
    ASSERT_TRUE(tx.try_send(2));
    int third = 3;
    EXPECT_FALSE(tx.try_send(third));
    auto sending = spawn_cancellable(io, tx.send(3));
    settle(io);
    EXPECT_FALSE(sending.outcome->done);
    // Taking value 1 frees one slot; the next settle lets the waiting send fill it, so 3 lands
    // after 2.
    EXPECT_EQ(value_of(rx.try_receive()), 1);
    settle(io);
    ASSERT_TRUE(sending.outcome->done);
    EXPECT_TRUE(*sending.outcome->value);
    EXPECT_EQ(value_of(rx.try_receive()), 2);
    EXPECT_EQ(value_of(rx.try_receive()), 3);
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
}

TEST(Channel, WaitingSendersGoInArrivalOrderAndTrySendDoesNotJumpTheLine) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(1);
    ASSERT_TRUE(tx.try_send(0));
    std::vector<CancellableTask<bool>> senders;
    for (int i = 1; i <= 3; ++i) {
        // Each send is spawned and settled before the next one, so the senders queue in the order
        // 1, 2, 3.
        senders.push_back(spawn_cancellable(io, tx.send(i)));
        settle(io);
    }
    std::vector<int> got;
    // The 10-round cap bounds the loop if a value never arrives.
    for (int round = 0; round < 10 && got.size() < 4; ++round) {
        int intruder = 99;
        // try_send must fail in every round, even right after a receive frees a slot, because that
        // slot goes to the first waiting sender.
        EXPECT_FALSE(tx.try_send(intruder));
        if (auto v = value_of(rx.try_receive())) got.push_back(*v);
        settle(io);
    }
    EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3}));
    for (auto& s : senders) EXPECT_TRUE(s.outcome->done && *s.outcome->value);
}

TEST(Channel, PollReceiveWakesOnValueAndOnClose) {
    auto [tx, rx] = channel<int>(4);
    auto sender = std::make_optional(std::move(tx));
    CountingWaker w;
    // An Empty poll registers the waker, so the try_send below wakes it exactly once.
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.poll_receive(w.waker)));
    ASSERT_TRUE(sender->try_send(5));
    EXPECT_EQ(w.wakes(), 1);
    EXPECT_EQ(value_of(rx.poll_receive(w.waker)), 5);
    // This second Empty poll registers again, so dropping the last sender gives the second wake.
    EXPECT_TRUE(std::holds_alternative<Empty>(rx.poll_receive(w.waker)));
    sender.reset();
    EXPECT_EQ(w.wakes(), 2);
    EXPECT_TRUE(std::holds_alternative<Closed>(rx.poll_receive(w.waker)));
}

TEST(Channel, PollReadyWakesWhenRoomAppearsOrTheReceiverGoes) {
    auto [tx, rx] = channel<int>(1);
    auto receiver = std::make_optional(std::move(rx));
    CountingWaker w;
    EXPECT_TRUE(tx.poll_ready(w.waker));
    ASSERT_TRUE(tx.try_send(1));
    // A full channel registers the waker and reports not ready.
    EXPECT_FALSE(tx.poll_ready(w.waker));
    EXPECT_FALSE(tx.poll_ready(w.waker));  // registered once, woken once
    EXPECT_EQ(value_of(receiver->try_receive()), 1);
    EXPECT_EQ(w.wakes(), 1);
    EXPECT_TRUE(tx.poll_ready(w.waker));
    ASSERT_TRUE(tx.try_send(2));
    EXPECT_FALSE(tx.poll_ready(w.waker));
    receiver.reset();
    EXPECT_EQ(w.wakes(), 2);
    // Dropping the receiver woke the registered poller, and poll_ready now reports ready on the
    // closed channel.
    EXPECT_TRUE(tx.poll_ready(w.waker));
    EXPECT_TRUE(tx.is_closed());
}

TEST(Channel, CancelledReceiveLeavesTheNextValueInTheChannel) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    auto receiving = spawn_cancellable(io, rx.receive());
    settle(io);
    ASSERT_FALSE(receiving.outcome->done);
    // The cancelled receive must not stay registered and swallow the value sent later.
    receiving.cancel();
    settle(io);
    ASSERT_TRUE(receiving.outcome->done);
    EXPECT_TRUE(receiving.outcome->aborted);
    ASSERT_TRUE(tx.try_send(5));
    EXPECT_EQ(value_of(rx.try_receive()), 5);
}

TEST(Channel, ReceiveWokenButCancelledBeforeItRunsTakesNothing) {
    asio::io_context io;
    auto [tx, rx] = channel<int>(2);
    auto receiving = spawn_cancellable(io, rx.receive());
    settle(io);
    // Inside run_inside, the send wakes the receive and the cancel follows before the receive
    // resumes. The value must stay in the channel.
    run_inside(io, [&] {
        EXPECT_TRUE(tx.try_send(5));  // wakes the receive, which has not run yet
        receiving.cancel();
    });
    EXPECT_TRUE(receiving.outcome->aborted);
    EXPECT_EQ(value_of(rx.try_receive()), 5);
}

TEST(Channel, CancelledSendsDeliverNothingAndPassTheirTurnOn) {
    struct Case {
        std::string name;
        bool cancel_after_grant;  // the slot was already handed to the first sender
    };
    // In the first case the cancelled sender is still queued; in the second a receive freed a slot
    // for it, but it never ran. Either way value 1 is never delivered and second takes the slot.
    for (const Case& c : {Case{"cancelled while waiting", false}, Case{"cancelled after its slot was granted", true}}) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [tx, rx] = channel<int>(1);
        ASSERT_TRUE(tx.try_send(0));
        auto first = spawn_cancellable(io, tx.send(1));
        settle(io);
        auto second = spawn_cancellable(io, tx.send(2));
        settle(io);
        if (c.cancel_after_grant) {
            run_inside(io, [&] {
                EXPECT_EQ(value_of(rx.try_receive()), 0);
                first.cancel();
            });
        } else {
            first.cancel();
            settle(io);
            EXPECT_EQ(value_of(rx.try_receive()), 0);
        }
        settle(io);
        EXPECT_TRUE(first.outcome->aborted);
        ASSERT_TRUE(second.outcome->done);
        EXPECT_TRUE(*second.outcome->value);
        EXPECT_EQ(value_of(rx.try_receive()), 2);
        // Only 0 and 2 ever arrive; nothing of the cancelled send is left behind.
        EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
    }
}

TEST(Channel, TheLosingBranchOfARaceTakesAndDeliversNothing) {
    // Both branches could finish at once; whichever loses must leave the
    // channel (and the permit) as it found them.
    using namespace asio::experimental::awaitable_operators;
    // Under ||, the index of the result shows which branch finished first. The Notify is notified
    // up front, so n.wait() has a permit ready at once.
    enum class Race { permit_beats_receive, receive_beats_permit, permit_beats_send };
    for (Race race : {Race::permit_beats_receive, Race::receive_beats_permit, Race::permit_beats_send}) {
        SCOPED_TRACE(static_cast<int>(race));
        asio::io_context io;
        auto [tx, rx] = channel<int>(2);
        Notify n;
        n.notify();
        auto race_once = [&]() -> asio::awaitable<int> {
            switch (race) {
                case Race::permit_beats_receive: {
                    // Value 7 is buffered first, so both branches are ready together and the left
                    // one must win.
                    EXPECT_TRUE(tx.try_send(7));
                    co_return static_cast<int>((co_await (n.wait() || rx.receive())).index());
                }
                case Race::receive_beats_permit: {
                    EXPECT_TRUE(tx.try_send(7));
                    co_return static_cast<int>((co_await (rx.receive() || n.wait())).index());
                }
                case Race::permit_beats_send:
                    co_return static_cast<int>((co_await (n.wait() || tx.send(9))).index());
            }
            co_return -1;
        };  // named: the coroutine reads its captures after this statement
        auto racing = spawn_cancellable(io, race_once());
        settle(io);
        ASSERT_TRUE(racing.outcome->done);
        EXPECT_EQ(*racing.outcome->value, 0) << "the first branch is ready first";
        switch (race) {
            case Race::permit_beats_receive:
                // The permit won and the receive was dropped, so 7 must still be queued.
                EXPECT_EQ(value_of(rx.try_receive()), 7);
                break;
            case Race::receive_beats_permit: {
                // The receive took 7; the permit it did not use must remain for a fresh wait.
                EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
                auto next = spawn_cancellable(io, n.wait());
                settle(io);
                EXPECT_TRUE(next.outcome->done) << "the permit must still be there";
                break;
            }
            case Race::permit_beats_send:
                // The send lost, so 9 must never be queued.
                EXPECT_TRUE(std::holds_alternative<Empty>(rx.try_receive()));
                break;
        }
    }
}

TEST(Channel, ManyProducersDeliverEveryValueOnceInPerProducerOrder) {
    constexpr int producers = 8;
    constexpr int per_producer = 3000;
    // Eight producers of 3000 values each share a capacity of 8 on 8 threads, so back-pressure is
    // constant.
    run_on_pool(8, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = channel<std::pair<int, int>>(8);
        for (int p = 0; p < producers; ++p) {
            // Half wait in send(); half poll with a waker, as a behaviour would.
            spawn_detached(ex, [](Sender<std::pair<int, int>> tx, int p, bool polling) -> asio::awaitable<void> {
                Notify ready;
                for (int i = 0; i < per_producer; ++i) {
                    std::pair<int, int> v{p, i};
                    if (!polling) {
                        EXPECT_TRUE(co_await tx.send(v));
                        continue;
                    }
                    while (!tx.try_send(v)) {
                        // When poll_ready returns false it has registered the Notify's waker, so
                        // waiting on it cannot miss the wake. When it returns true the loop
                        // retries try_send at once.
                        if (!tx.poll_ready(ready.waker())) co_await ready.wait();
                    }
                }
            }(tx, p, p % 2 == 1), "p2p::test");
        }
        { auto ours = std::move(tx); }
        std::map<int, int> next;
        int total = 0;
        while (auto v = co_await rx.receive()) {
            // map::operator[] starts each producer at 0, so any gap or repeat in that producer's
            // sequence fails here.
            EXPECT_EQ(v->second, next[v->first]) << "producer " << v->first;
            next[v->first] = v->second + 1;
            ++total;
        }
        EXPECT_EQ(total, producers * per_producer);
        for (int p = 0; p < producers; ++p) EXPECT_EQ(next[p], per_producer);
    });
}

TEST(Channel, TimedOutSendsAndReceivesLoseAndDuplicateNothing) {
    // Every wait races a short timer; each side runs on its own strand so that
    // a branch that finished is never dropped for one that lost.
    constexpr int producers = 4;
    constexpr int per_producer = 1500;
    std::atomic<int> timeouts{0};
    run_on_pool(4, [&](asio::any_io_executor ex) -> asio::awaitable<void> {
        auto [tx, rx] = channel<std::pair<int, int>>(2);
        for (int p = 0; p < producers; ++p) {
            asio::co_spawn(
                asio::make_strand(ex),
                [](Sender<std::pair<int, int>> tx, int p, std::atomic<int>& timeouts) -> asio::awaitable<void> {
                    for (int i = 0; i < per_producer;) {
                        // The timeout cycles through 0, 20, 40, 60 and 80 µs as i goes through i %
                        // 5. An empty outer optional means the timer won and nothing was sent, so
                        // the same i is sent again. A send that delivered and also reported a
                        // timeout would show up as a duplicate in the receiver's order check.
                        auto sent = co_await with_timeout(tx.send({p, i}), std::chrono::microseconds(20 * (i % 5)));
                        if (!sent) {
                            timeouts.fetch_add(1);
                            continue;  // not delivered: send it again
                        }
                        EXPECT_TRUE(*sent);
                        ++i;
                    }
                }(tx, p, timeouts),
                asio::detached);
        }
        { auto ours = std::move(tx); }
        // Awaiting the consumer keeps the pool body running until the count check has run.
        co_await asio::co_spawn(
            asio::make_strand(ex),
            [&]() -> asio::awaitable<void> {
                std::map<int, int> next;
                int total = 0;
                // The round cap bounds the loop if the channel never closes.
                for (int round = 0; round < 1'000'000; ++round) {
                    // An empty outer optional is a timeout and an empty inner optional is the
                    // close, which drives the two branches below.
                    auto got = co_await with_timeout(rx.receive(), std::chrono::microseconds(10 * (round % 4)));
                    if (!got) {
                        timeouts.fetch_add(1);
                        continue;
                    }
                    if (!*got) break;  // closed and drained
                    auto [p, i] = **got;
                    // Both a lost value, seen as a gap, and a duplicate break this per-producer
                    // order check.
                    EXPECT_EQ(i, next[p]) << "producer " << p;
                    next[p] = i + 1;
                    ++total;
                }
                EXPECT_EQ(total, producers * per_producer);
            },
            asio::use_awaitable);
    });
    // Not a pass condition, but the test means little if no wait ever timed out.
    RecordProperty("timeouts", timeouts.load());
}

}  // namespace
