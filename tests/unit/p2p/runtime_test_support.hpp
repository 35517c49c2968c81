// Helpers for the run-time tests: a coroutine on a thread pool under a
// watchdog, cancellable spawning, and small wakers that count.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "p2p/runtime/waker.hpp"

namespace p2p::rt::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Runs `body(executor)` on an io_context served by `threads` threads. Fails
// the test instead of hanging when the body, or work it left behind, is not
// finished within `limit`.
template <class Body>
void run_on_pool(int threads, Body body, std::chrono::milliseconds limit = 30s) {
    asio::io_context io;
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    int exited = 0;
    std::exception_ptr error;
    asio::co_spawn(io, body(io.get_executor()), [&](std::exception_ptr e) {
        std::lock_guard lock(m);
        error = e;
        finished = true;
        cv.notify_all();
    });
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i)
        pool.emplace_back([&] {
            io.run();
            std::lock_guard lock(m);
            ++exited;
            cv.notify_all();
        });
    {
        std::unique_lock lock(m);
        if (!cv.wait_for(lock, limit, [&] { return finished && exited == threads; })) {
            ADD_FAILURE() << (finished ? "work was left behind after the test body" : "the test body timed out");
            io.stop();
        }
    }
    for (auto& t : pool) t.join();
    if (error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            ADD_FAILURE() << "the test body threw: " << e.what();
        }
    }
}

// Runs every ready handler of a single-threaded io_context (never blocks).
inline void settle(asio::io_context& io) {
    io.restart();
    io.poll();
}

// Runs `fn` inside the io_context, then everything that became ready. A
// cancellation emitted there reaches a coroutine at once, ahead of completions
// already queued for it (from outside, co_spawn queues the cancellation too).
template <class Fn>
void run_inside(asio::io_context& io, Fn fn) {
    asio::post(io, std::move(fn));
    settle(io);
}

// Outcome of a coroutine spawned with spawn_cancellable.
template <class T>
struct Outcome {
    bool done = false;
    bool aborted = false;  // ended with operation_aborted
    std::optional<T> value;
};

template <class T>
struct CancellableTask {
    std::shared_ptr<Outcome<T>> outcome = std::make_shared<Outcome<T>>();
    std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
    void cancel() { signal->emit(asio::cancellation_type::terminal); }
};

inline bool is_aborted(std::exception_ptr e) {
    if (!e) return false;
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (...) {
    }
    return false;
}

// Spawns `op` with a cancellation slot the test can trigger.
template <class T>
CancellableTask<T> spawn_cancellable(asio::io_context& io, asio::awaitable<T> op) {
    CancellableTask<T> task;
    asio::co_spawn(io, std::move(op),
                   asio::bind_cancellation_slot(task.signal->slot(), [out = task.outcome](std::exception_ptr e, T v) {
                       out->done = true;
                       out->aborted = is_aborted(e);
                       if (!e) out->value = std::move(v);
                   }));
    return task;
}

inline CancellableTask<bool> spawn_cancellable(asio::io_context& io, asio::awaitable<void> op) {
    CancellableTask<bool> task;
    asio::co_spawn(io, std::move(op),
                   asio::bind_cancellation_slot(task.signal->slot(), [out = task.outcome](std::exception_ptr e) {
                       out->done = true;
                       out->aborted = is_aborted(e);
                       if (!e) out->value = true;
                   }));
    return task;
}

// A waker that counts its wakes.
struct CountingWaker {
    std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
    Waker waker = Waker::from_function([c = count] { c->fetch_add(1); });
    int wakes() const { return count->load(); }
};

}  // namespace p2p::rt::testing
