// One TCP connection of the local web server: HTTP requests answered by the route
// table, until a WebSocket upgrade hands the connection to its handler.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include "app/web_server/chat_routes.hpp"

namespace vorn {

// Runs on the stream's executor, a strand of its own.
boost::asio::awaitable<void> serve_http_connection(boost::beast::tcp_stream stream, ChatRoutes routes,
                                                   std::uint16_t port);

}  // namespace vorn
