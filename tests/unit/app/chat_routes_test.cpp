// The route table: which route answers which request, upgrade checks in order,
// and the origin check.
#include "app/web_server/chat_routes.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

namespace http = boost::beast::http;

// Builds a GET to `target` whose Connection header lists Upgrade among other tokens, with Upgrade
// in mixed case, version 13 and a fixed key. It sets no Origin header, and the first test expects
// such requests to match websocket.
http::request<http::string_body> upgrade_request(std::string target) {
    http::request<http::string_body> request(http::verb::get, target, 11);
    request.set(http::field::connection, "keep-alive, Upgrade");
    request.set(http::field::upgrade, "WebSocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
    return request;
}

// Requests here carry no upgrade headers. The root is a page for any method, including POST, and
// with a query; path matching is case sensitive.
TEST(ChatRoutes, MatchesPathsAsTheTableSays) {
    struct Case {
        http::verb method;
        const char* target;
        RouteKind kind;
    };
    // /ws counts when it is followed by nothing, "?" or "/", but not in "/wsx". A GET to it
    // without upgrade headers is bad_upgrade, and any other method is method_not_allowed.
    const Case cases[] = {
        {http::verb::get, "/", RouteKind::page},
        {http::verb::get, "/?q=1", RouteKind::page},
        {http::verb::post, "/", RouteKind::page},
        {http::verb::get, "/index.html", RouteKind::not_found},
        {http::verb::get, "//", RouteKind::not_found},
        {http::verb::get, "/wsx", RouteKind::not_found},
        {http::verb::get, "/WS", RouteKind::not_found},
        {http::verb::get, "*", RouteKind::not_found},
        {http::verb::get, "/ws", RouteKind::bad_upgrade},
        {http::verb::get, "/ws?x=1", RouteKind::bad_upgrade},
        {http::verb::post, "/ws", RouteKind::method_not_allowed},
        {http::verb::post, "/ws/x", RouteKind::method_not_allowed},
    };
    for (const auto& c : cases) {
        http::request<http::string_body> request(c.method, c.target, 11);
        EXPECT_EQ(match_chat_route(request, 9090).kind, c.kind) << c.target;
    }
    // With the full upgrade headers, the same /ws forms all become websocket, a trailing slash and
    // a sub path included.
    for (const char* target : {"/ws", "/ws/", "/ws/anything", "/ws?a=b"})
        EXPECT_EQ(match_chat_route(upgrade_request(target), 9090).kind, RouteKind::websocket) << target;
}

// Each case starts from a valid upgrade request and changes or removes one header, so the result
// comes from that header alone.
TEST(ChatRoutes, ChecksTheUpgradeHeadersInOrder) {
    struct Case {
        http::field field;
        const char* value;  // null: header removed
        RouteKind kind;
    };
    // Connection needs an upgrade token, matched case-insensitively ("UPGRADE" passes,
    // "keep-alive" alone fails). Upgrade must name websocket, the version must be 13, and the key
    // must be present.
    const Case cases[] = {
        {http::field::connection, nullptr, RouteKind::bad_upgrade},
        {http::field::connection, "keep-alive", RouteKind::bad_upgrade},
        {http::field::connection, "UPGRADE", RouteKind::websocket},
        {http::field::upgrade, nullptr, RouteKind::bad_upgrade},
        {http::field::upgrade, "h2c", RouteKind::bad_upgrade},
        {http::field::sec_websocket_version, "8", RouteKind::bad_upgrade},
        {http::field::sec_websocket_version, nullptr, RouteKind::bad_upgrade},
        {http::field::sec_websocket_key, nullptr, RouteKind::bad_upgrade},
    };
    for (const auto& c : cases) {
        auto request = upgrade_request("/ws");
        // A null value erases the header instead of setting it.
        if (c.value)
            request.set(c.field, c.value);
        else
            request.erase(c.field);
        EXPECT_EQ(match_chat_route(request, 9090).kind, c.kind) << c.value;
    }
}

TEST(ChatRoutes, RefusesUpgradesFromForeignOrigins) {
    struct Case {
        const char* origin;
        std::uint16_t port;
        RouteKind kind;
    };
    const Case cases[] = {
        {"http://127.0.0.1:9090", 9090, RouteKind::websocket},
        {"http://localhost:9090", 9090, RouteKind::websocket},
        {"http://127.0.0.1:4321", 4321, RouteKind::websocket},
        {"http://127.0.0.1:9091", 9090, RouteKind::foreign_origin},
        {"https://127.0.0.1:9090", 9090, RouteKind::foreign_origin},
        {"http://evil.example", 9090, RouteKind::foreign_origin},
        {"null", 9090, RouteKind::foreign_origin},
        {"", 9090, RouteKind::foreign_origin},
    };
    for (const auto& c : cases) {
        auto request = upgrade_request("/ws");
        request.set(http::field::origin, c.origin);
        EXPECT_EQ(match_chat_route(request, c.port).kind, c.kind) << c.origin;
    }
}

}  // namespace
}  // namespace vorn
