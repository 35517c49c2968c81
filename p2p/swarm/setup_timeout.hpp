// The time bound on setting up a connection (a dial, a name's resolution, an
// inbound upgrade).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <system_error>

#include "p2p/base/result.hpp"

namespace p2p::swarm {

// Runs `task` with a time bound; a late task fails with a timeout error.
template <class T>
boost::asio::awaitable<Result<T>> within_setup_timeout(boost::asio::awaitable<Result<T>> task,
                                                       std::chrono::milliseconds limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
    auto outcome = co_await (std::move(task) || timer.async_wait(boost::asio::use_awaitable));
    if (outcome.index() == 0) co_return std::get<0>(std::move(outcome));
    co_return fail(Error(std::make_error_code(std::errc::timed_out)).context("connection set-up timed out"));
}

}  // namespace p2p::swarm
