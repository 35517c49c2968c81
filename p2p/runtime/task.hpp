// Starting coroutines that nobody awaits, and bounding an awaitable in time.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace p2p::rt {

// Logs, at ERROR on `target`, an exception that ended a detached task.
void report_task_exception(std::string_view target, std::exception_ptr error) noexcept;

// Runs `task` on `executor` (or an execution context) without anyone
// awaiting it. An exception that escapes it is logged on `target` (the log
// target of the layer that spawns it) and goes no further: rethrowing it here
// would end the process.
// `task` is an awaitable<void>, or a function object returning one (which
// co_spawn keeps alive for as long as the coroutine runs, captures included).
template <class Executor, class Task>
void spawn_detached(Executor&& executor, Task&& task, std::string_view target) {
    boost::asio::co_spawn(std::forward<Executor>(executor), std::forward<Task>(task),
                          [target = std::string(target)](std::exception_ptr error) noexcept {
                              if (error) report_task_exception(target, error);
                          });
}

namespace detail {

template <class T>
boost::asio::awaitable<std::optional<T>> race_with_timer(boost::asio::awaitable<T> op,
                                                         std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    if (result.index() == 0) co_return std::optional<T>(std::move(std::get<0>(result)));
    co_return std::nullopt;
}

inline boost::asio::awaitable<bool> race_with_timer(boost::asio::awaitable<void> op,
                                                    std::chrono::steady_clock::duration limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto result = co_await (std::move(op) || timer.async_wait(boost::asio::use_awaitable));
    co_return result.index() == 0;
}

}  // namespace detail

// The two branches of a race cancel each other through cancellation slots,
// which are not thread-safe: on a pool of threads the loser could be told to
// stop while it is still installing its slot, miss that, and hold the race
// for ever. So the race runs on a strand of the caller's executor.

// The result of `op`, or nullopt when `limit` passes first (`op` is then cancelled).
template <class T>
boost::asio::awaitable<std::optional<T>> with_timeout(boost::asio::awaitable<T> op,
                                                      std::chrono::steady_clock::duration limit) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, detail::race_with_timer<T>(std::move(op), limit),
                                             boost::asio::use_awaitable);
}

// As above for an operation without a result: true when it finished in time.
inline boost::asio::awaitable<bool> with_timeout(boost::asio::awaitable<void> op,
                                                 std::chrono::steady_clock::duration limit) {
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    co_return co_await boost::asio::co_spawn(strand, detail::race_with_timer(std::move(op), limit),
                                             boost::asio::use_awaitable);
}

}  // namespace p2p::rt
