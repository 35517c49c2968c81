// One chat page's WebSocket: joining the client list with its greeting, reading
// the page's actions, and the writer task that forwards the page's client channel.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "app/state/app_state.hpp"
#include "app/web_server/ws_socket.hpp"
#include "p2p/runtime/channel.hpp"

namespace vorn {

// Runs for the life of one connection, on the socket's executor (a strand).
boost::asio::awaitable<void> handle_ws_client(WsSocket socket, SharedAppState state);

// Writes each text of the page's channel as one frame until the channel closes or
// a write fails; ending drops the receiver, which closes the channel.
boost::asio::awaitable<void> ws_writer_task(std::shared_ptr<WsSocket> socket, p2p::rt::Receiver<std::string> texts);

}  // namespace vorn
