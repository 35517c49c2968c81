// Frame writes and closing for a page's WebSocket.
#include "app/web_server/ws_socket.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace vorn {

boost::beast::websocket::stream_base::timeout page_socket_timeout() {
    auto timeout = boost::beast::websocket::stream_base::timeout::suggested(boost::beast::role_type::server);
    timeout.idle_timeout = boost::beast::websocket::stream_base::none();
    timeout.keep_alive_pings = false;
    return timeout;
}

boost::asio::awaitable<bool> write_text_frame(WsSocket& socket, std::string_view text) {
    boost::system::error_code ec;
    socket.text(true);
    co_await socket.async_write(boost::asio::buffer(text.data(), text.size()),
                                boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    co_return !ec;
}

void close_ws_socket(WsSocket& socket) {
    boost::system::error_code ignored;
    auto& tcp = boost::beast::get_lowest_layer(socket).socket();
    tcp.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    tcp.close(ignored);
}

}  // namespace vorn
