// The upgraded WebSocket connection of one chat page, and writing one text frame on it.
#pragma once

#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace vorn {

// Runs on a strand of its own: the handler (reading) and its writer task (writing)
// share it through that strand, which Beast allows for one reader and one writer.
using WsSocket = boost::beast::websocket::stream<boost::beast::tcp_stream>;

// The time-outs of a page's socket: the opening and closing handshakes are
// bounded, but a quiet page is never pinged nor closed; one that stops reading
// is cut off by the broadcasts instead (page_wait_limit).
boost::beast::websocket::stream_base::timeout page_socket_timeout();

// Sends `text` as one text frame; false when the write fails.
boost::asio::awaitable<bool> write_text_frame(WsSocket& socket, std::string_view text);

// Closes the connection under the handler and writer, so that their pending
// operations end; called on the socket's strand.
void close_ws_socket(WsSocket& socket);

}  // namespace vorn
