// Binding the loopback listener and the accept loop.
#include "app/web_server/local_web_server.hpp"

#include <chrono>
#include <cstdio>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/web_server/http_session.hpp"
#include "p2p/log/log.hpp"
#include "p2p/runtime/task.hpp"
#include "app/startup/logging_setup.hpp"

namespace vorn {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Errors that concern one connection or a passing shortage, not the listener.
bool accept_can_go_on(const boost::system::error_code& ec) {
    namespace e = asio::error;
    // These errors affect one connection or are a passing shortage of descriptors, buffers or
    // memory; any other error ends the accept loop.
    return ec == e::connection_aborted || ec == e::connection_reset || ec == e::no_descriptors ||
           ec == e::no_buffer_space || ec == e::no_memory || ec == e::interrupted || ec == e::try_again ||
           ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

p2p::Result<tcp::acceptor> bind_local_web(asio::any_io_executor executor, std::uint16_t port) {
    boost::system::error_code ec;
    tcp::acceptor acceptor(executor);
    const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
    if (acceptor.open(endpoint.protocol(), ec); ec) return p2p::fail(ec);
    // reuse_address lets a restarted program bind the same port while old connections on it are
    // still closing.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return p2p::fail(ec);
    // Each step stops at the first failure and returns its error code, for example when the port
    // is already taken.
    if (acceptor.bind(endpoint, ec); ec) return p2p::fail(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return p2p::fail(ec);
    return acceptor;
}

asio::awaitable<void> serve_connections(tcp::acceptor acceptor, ChatRoutes routes) {
    boost::system::error_code ec;
    // The port is read back from the bound socket, so the origin check compares against the port
    // actually listened on.
    const std::uint16_t port = acceptor.local_endpoint(ec).port();
    auto executor = co_await asio::this_coro::executor;
    for (;;) {
        // Each accepted socket gets a strand of its own, so the handlers of one connection never
        // run at the same time.
        tcp::socket socket = co_await acceptor.async_accept(asio::make_strand(executor),
                                                            asio::redirect_error(asio::use_awaitable, ec));
        if (ec) {
            if (!accept_can_go_on(ec)) {
                // A listener error is logged and the loop ends; the acceptor is then closed with
                // this coroutine's frame.
                p2p::log::error("vorn::local_web", "server error: {}", ec.message());
                co_return;
            }
            // Out of descriptors, say: give connections a moment to end.
            p2p::log::debug(kAppLogTarget, "Connection not accepted, trying again: {}", ec.message());
            // A 50 ms pause keeps a lasting shortage from turning the loop into a busy spin.
            asio::steady_timer pause(executor, std::chrono::milliseconds(50));
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            continue;
        }
        auto connection_executor = socket.get_executor();
        // routes is copied for each connection, so every session holds its own reference to the
        // shared state.
        p2p::rt::spawn_detached(connection_executor,
                                serve_http_connection(boost::beast::tcp_stream(std::move(socket)), routes, port),
                                kAppLogTarget);
    }
}

asio::awaitable<void> serve_local_web(ChatRoutes routes, std::uint16_t port) {
    auto acceptor = bind_local_web(co_await asio::this_coro::executor, port);
    if (!acceptor) {
        // A failed bind is printed and flushed to standard error, and the coroutine ends without
        // accepting any connection.
        std::fprintf(stderr, "error binding to 127.0.0.1:%u: %s\n", static_cast<unsigned>(port),
                     acceptor.error().describe().c_str());
        std::fflush(stderr);
        co_return;
    }
    // The acceptor moves into the accept loop, which runs until a listener error ends it.
    co_await serve_connections(std::move(*acceptor), std::move(routes));
}

}  // namespace vorn
