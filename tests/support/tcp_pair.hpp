// A connected pair of TCP streams on 127.0.0.1 for tests, and a helper that runs
// coroutines on an io_context with a time bound.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "p2p/stream/tcp_stream.hpp"

namespace vorn_test {

namespace asio = boost::asio;

inline std::pair<std::unique_ptr<p2p::TcpStream>, std::unique_ptr<p2p::TcpStream>> tcp_pair(asio::io_context& io) {
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    asio::ip::tcp::socket server = acceptor.accept();
    return {std::make_unique<p2p::TcpStream>(std::move(client)), std::make_unique<p2p::TcpStream>(std::move(server))};
}

// Runs `task` to completion on `io`, failing (throwing) after `limit`.
template <class T>
T run_bounded(asio::io_context& io, asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    using namespace asio::experimental::awaitable_operators;
    auto bounded = [&]() -> asio::awaitable<std::variant<T, std::monostate>> {
        asio::steady_timer timer(io, limit);
        co_return co_await (std::move(task) || timer.async_wait(asio::use_awaitable));
    };
    auto fut = asio::co_spawn(io, bounded(), asio::use_future);
    io.restart();
    io.run();
    auto result = fut.get();
    if (result.index() != 0) throw std::runtime_error("test task timed out");
    return std::get<0>(std::move(result));
}

}  // namespace vorn_test
