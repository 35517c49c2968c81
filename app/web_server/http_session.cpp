// Serving one connection: bounded request reads, the replies of the route table,
// keep-alive, and the switch to the WebSocket.
#include "app/web_server/http_session.hpp"

#include <chrono>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "app/web_server/chat_page.hpp"
#include "app/web_server/ws_client.hpp"
#include "p2p/runtime/task.hpp"
#include "app/startup/logging_setup.hpp"

namespace vorn {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using namespace std::chrono_literals;

namespace {

// Limits left open by the routes: requests are tiny, pages talk in short lines.
constexpr auto kRequestReadLimit = 30s;
// A request whose header passes 16 KiB or whose body passes 64 KiB fails to parse, and that read
// error ends the connection.
constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::uint64_t kBodyLimit = 64 * 1024;
// Largest WebSocket message a page may send, 1 MiB, set on each socket before its handshake.
constexpr std::size_t kMessageLimit = 1024 * 1024;

using Request = http::request<http::string_body>;

// Each write gets a fresh 30 s deadline; any error, a time-out included, gives false, and the
// caller then closes the connection.
template <class Body>
asio::awaitable<bool> write_response(beast::tcp_stream& stream, http::response<Body>& response) {
    boost::system::error_code ec;
    stream.expires_after(kRequestReadLimit);
    co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
}

asio::awaitable<bool> answer_page(beast::tcp_stream& stream, const Request& request) {
    const std::string_view page = chat_page_html();
    http::response<http::span_body<const char>> response(http::status::ok, request.version());
    response.set(http::field::content_type, "text/html; charset=utf-8");
    // span_body points at the compiled-in page bytes, so the page is not copied for each request.
    response.body() = http::span_body<const char>::value_type(page.data(), page.size());
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    // A HEAD reply carries the length but no body.
    if (request.method() == http::verb::head) {
        // The HEAD reply takes the full header of the GET reply, Content-Length included, through
        // base(), but an empty body, so no page bytes follow.
        http::response<http::empty_body> head(http::status::ok, request.version());
        head.base() = response.base();
        co_return co_await write_response(stream, head);
    }
    co_return co_await write_response(stream, response);
}

asio::awaitable<bool> answer_text(beast::tcp_stream& stream, const Request& request, http::status status,
                                  std::string_view reason) {
    http::response<http::string_body> response(status, request.version());
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    // The reason gets a trailing newline; "Forbidden" becomes a 10-byte body.
    response.body() = std::string(reason) + "\n";
    response.keep_alive(request.keep_alive());
    response.prepare_payload();
    co_return co_await write_response(stream, response);
}

asio::awaitable<bool> answer_not_found(beast::tcp_stream& stream, const Request& request) {
    http::response<http::empty_body> response(http::status::not_found, request.version());
    response.keep_alive(request.keep_alive());
    // With an empty body, prepare_payload still frames the reply, so the connection can carry a
    // further request.
    response.prepare_payload();
    co_return co_await write_response(stream, response);
}

// The 101 handshake; then the socket belongs to its handler, a task of its own.
asio::awaitable<void> upgrade(beast::tcp_stream stream, Request request, SharedAppState state) {
    stream.expires_never();  // the WebSocket keeps its own time-outs
    WsSocket socket(std::move(stream));
    // page_socket_timeout() replaces the HTTP deadline cleared above as the socket's time-out
    // rule.
    socket.set_option(page_socket_timeout());
    socket.read_message_max(kMessageLimit);
    boost::system::error_code ec;
    co_await socket.async_accept(request, asio::redirect_error(asio::use_awaitable, ec));
    // A failed handshake just ends here; the socket closes when it goes out of scope.
    if (ec) co_return;
    auto executor = socket.get_executor();
    // The handler runs on the same strand as this connection; this coroutine then ends and the
    // socket lives on in the handler.
    p2p::rt::spawn_detached(executor, handle_ws_client(std::move(socket), std::move(state)), kAppLogTarget);
}

}  // namespace

asio::awaitable<void> serve_http_connection(beast::tcp_stream stream, ChatRoutes routes, std::uint16_t port) {
    // The buffer outlives each request, so bytes of a pipelined next request read along with the
    // current one are kept for the next parse.
    beast::flat_buffer buffer;
    for (;;) {
        // A parser handles one message only, so each request gets a new one with the limits set
        // again.
        http::request_parser<http::string_body> parser;
        parser.header_limit(kHeaderLimit);
        parser.body_limit(kBodyLimit);
        boost::system::error_code ec;
        // The deadline covers the whole read, so an idle keep-alive connection is closed after 30
        // s without a request.
        stream.expires_after(kRequestReadLimit);
        co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
        // End of stream, a time-out or a size limit exceeded all stop serving this connection.
        if (ec) break;
        Request request = parser.release();

        const Route route = match_chat_route(request, port);
        bool ok = false;
        switch (route.kind) {
            case RouteKind::websocket:
                // The stream moves to the upgrade, so the loop must stop here; the copied state
                // pointer is the new socket's own reference.
                co_await upgrade(std::move(stream), std::move(request), routes.state);
                co_return;
            case RouteKind::page: ok = co_await answer_page(stream, request); break;
            case RouteKind::method_not_allowed:
                ok = co_await answer_text(stream, request, http::status::method_not_allowed, route.reason);
                break;
            case RouteKind::bad_upgrade:
                ok = co_await answer_text(stream, request, http::status::bad_request, route.reason);
                break;
            case RouteKind::foreign_origin:
                ok = co_await answer_text(stream, request, http::status::forbidden, route.reason);
                break;
            case RouteKind::not_found: ok = co_await answer_not_found(stream, request); break;
        }
        // The loop stops after a failed write, or when the request asked for the connection to
        // close (for example HTTP/1.0 without keep-alive).
        if (!ok || !request.keep_alive()) break;
    }
    boost::system::error_code ignored;
    // Only the sending side is shut down, after the last reply; the error is ignored because the
    // peer may already be gone.
    stream.socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace vorn
