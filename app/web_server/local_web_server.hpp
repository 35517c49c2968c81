// The application's own HTTP server on 127.0.0.1: the chat page and its WebSocket.
#pragma once

#include <cstdint>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "app/web_server/chat_routes.hpp"
#include "p2p/base/result.hpp"

namespace vorn {

// The chat page's port; the window loads http://127.0.0.1:9090/.
inline constexpr std::uint16_t kLocalWebPort = 9090;

// A listener on 127.0.0.1:`port` (0: the system chooses), loopback only.
p2p::Result<boost::asio::ip::tcp::acceptor> bind_local_web(boost::asio::any_io_executor executor, std::uint16_t port);

// Serves `routes` on connections from `acceptor`, each on a strand of its own,
// until accepting fails for good ("server error: …" is logged).
boost::asio::awaitable<void> serve_connections(boost::asio::ip::tcp::acceptor acceptor, ChatRoutes routes);

// Binds and serves for the rest of the process. When the address cannot be bound,
// writes "error binding to 127.0.0.1:<port>: <cause>" to standard error and ends.
boost::asio::awaitable<void> serve_local_web(ChatRoutes routes, std::uint16_t port);

}  // namespace vorn
