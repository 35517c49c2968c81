// Runs one coroutine to its end on an io_context that other work may share.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <exception>
#include <optional>

namespace vorn_test {

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}

// Runs `op` on `io` until it completes and returns its result. Other work on
// `io` (a handler's timers) may outlive it, so this runs only as long as needed.
template <class T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    std::optional<T> out;
    boost::asio::co_spawn(io, store_result<T>(std::move(op), &out),
                          [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    io.restart();
    for (int i = 0; i < 100000 && !out; ++i) io.run_one_for(std::chrono::milliseconds(100));
    return std::move(*out);
}

}  // namespace vorn_test
