// The time-outs a page's WebSocket runs with: handshakes bounded, a quiet page
// left alone (no ping, no idle close from our side).
#include "app/web_server/ws_socket.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

TEST(PageSocket, NeverPingsNorClosesAQuietPage) {
    using boost::beast::websocket::stream_base;
    const stream_base::timeout timeout = page_socket_timeout();
    EXPECT_EQ(timeout.idle_timeout, stream_base::none());
    EXPECT_FALSE(timeout.keep_alive_pings);
    // The handshakes still end: a page that never finishes one cannot hold a task for ever.
    EXPECT_NE(timeout.handshake_timeout, stream_base::none());
    EXPECT_GT(timeout.handshake_timeout, std::chrono::seconds(0));
}

}  // namespace
}  // namespace vorn
