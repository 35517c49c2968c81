// The local web server's route table: the WebSocket route, then the chat page.
#pragma once

#include <cstdint>
#include <string_view>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "app/state/app_state.hpp"

namespace vorn {

// The route table holds the server's one reference to the shared state; each
// accepted WebSocket takes a further reference for its handler.
struct ChatRoutes {
    SharedAppState state;
};

ChatRoutes chat_routes(SharedAppState state);

enum class RouteKind {
    websocket,           // 101: hand the connection to handle_ws_client
    page,                // 200: the chat page
    method_not_allowed,  // 405: first segment "ws", method not GET
    bad_upgrade,         // 400: first segment "ws", an upgrade header missing or wrong
    foreign_origin,      // 403: a valid upgrade from a page that is not ours
    not_found,           // 404, empty body
};

struct Route {
    RouteKind kind;
    std::string_view reason;  // one line for the 4xx replies with a body
};

// Which route answers `request` on a server listening at 127.0.0.1:`port`.
// The WebSocket route comes first: every path whose first segment is exactly
// "ws"; then the page route: the path "/" (any query, any method).
Route match_chat_route(const boost::beast::http::request<boost::beast::http::string_body>& request,
                       std::uint16_t port);

}  // namespace vorn
