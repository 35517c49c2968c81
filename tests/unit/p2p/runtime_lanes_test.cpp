// The run time's lanes keep a connection's work on one thread, spread
// connections over threads, and tear down cleanly with work of one context
// still holding objects of another.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "p2p/runtime/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using p2p::rt::Runtime;

std::unique_ptr<Runtime> start(std::size_t threads, std::size_t lanes) {
    auto runtime = Runtime::start(threads, lanes);
    EXPECT_TRUE(runtime) << runtime.error().describe();
    return runtime ? std::move(*runtime) : nullptr;
}

// The threads `count` handlers posted to `executor` ran on, once all ran.
std::set<std::thread::id> threads_running(asio::any_io_executor executor, int count) {
    std::mutex m;
    std::set<std::thread::id> seen;
    std::promise<void> done;
    auto left = std::make_shared<std::atomic<int>>(count);
    for (int i = 0; i < count; ++i)
        asio::post(executor, [&] {
            {
                std::lock_guard lock(m);
                seen.insert(std::this_thread::get_id());
            }
            if (left->fetch_sub(1) == 1) done.set_value();
        });
    EXPECT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
    std::lock_guard lock(m);
    return seen;
}

TEST(RuntimeLanes, EachLaneIsOneThreadAndLanesAreTakenInTurn) {
    auto runtime = start(4, 3);
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->lane_count(), 3u);

    std::set<std::thread::id> lane_threads;
    for (int i = 0; i < 3; ++i) {
        auto seen = threads_running(runtime->next_lane(), 200);
        ASSERT_EQ(seen.size(), 1u) << "a lane ran its work on several threads";
        lane_threads.insert(*seen.begin());
    }
    EXPECT_EQ(lane_threads.size(), 3u) << "three connections in turn should get three lanes";

    // The fourth pick comes back to the first lane's thread; the shared context
    // is none of the lanes.
    auto again = threads_running(runtime->next_lane(), 50);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_TRUE(lane_threads.count(*again.begin()));
    for (auto id : threads_running(runtime->executor(), 200)) EXPECT_FALSE(lane_threads.count(id));
}

TEST(RuntimeLanes, WithoutLanesConnectionsGetStrandsOfTheSharedContext) {
    auto runtime = start(0, 0);  // no thread asked: one anyway
    ASSERT_TRUE(runtime);
    EXPECT_EQ(runtime->lane_count(), 0u);
    auto picker = runtime->lane_picker();
    EXPECT_EQ(threads_running(picker(), 100).size(), 1u);
    runtime->stop();
    runtime->stop();  // twice is harmless
}

// Work parked on one context that owns objects of another, both ways round: a
// tear-down that destroyed either context before the other's handlers were gone
// would touch freed memory (the sanitizers catch it).
TEST(RuntimeLanes, TearDownWithWorkHoldingObjectsOfTheOtherContext) {
    for (int round = 0; round < 20; ++round) {
        auto runtime = start(2, 2);
        ASSERT_TRUE(runtime);
        std::promise<void> parked_on_lane, parked_on_shared;
        {
            auto lane = runtime->next_lane();
            auto shared = runtime->executor();

            // Parked on the lane's timer, owning a socket and a timer of the shared context.
            asio::co_spawn(
                lane,
                [shared, &parked_on_lane]() -> asio::awaitable<void> {
                    asio::ip::tcp::socket foreign_socket(shared);
                    foreign_socket.open(asio::ip::tcp::v4());
                    asio::steady_timer foreign_timer(shared, 1h);
                    asio::steady_timer own(co_await asio::this_coro::executor, 1h);
                    parked_on_lane.set_value();
                    co_await own.async_wait(asio::use_awaitable);
                },
                asio::detached);
            // Parked on the shared context's timer, owning a socket and a timer of the lane.
            asio::co_spawn(
                shared,
                [lane, &parked_on_shared]() -> asio::awaitable<void> {
                    asio::ip::tcp::socket foreign_socket(lane);
                    foreign_socket.open(asio::ip::tcp::v4());
                    asio::steady_timer foreign_timer(lane, 1h);
                    foreign_timer.async_wait([](boost::system::error_code) {});
                    asio::steady_timer own(co_await asio::this_coro::executor, 1h);
                    parked_on_shared.set_value();
                    co_await own.async_wait(asio::use_awaitable);
                },
                asio::detached);
        }  // the test keeps no executor of the run time past its end
        ASSERT_EQ(parked_on_lane.get_future().wait_for(10s), std::future_status::ready);
        ASSERT_EQ(parked_on_shared.get_future().wait_for(10s), std::future_status::ready);
        runtime.reset();
    }
}

}  // namespace
