// Matching a request against the two routes, with the upgrade checks of RFC 6455
// in their order and the origin check that keeps other web sites off the socket.
#include "app/web_server/chat_routes.hpp"

#include <string>

#include <boost/beast/core/string.hpp>

namespace vorn {

namespace http = boost::beast::http;

namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool lists_token(std::string_view header, std::string_view token) {
    while (!header.empty()) {
        auto comma = header.find(',');
        if (boost::beast::iequals(trim(header.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    return false;
}

// The path of a request target, without its query.
std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The page's own origins: a foreign page (or a DNS-rebound host name) may not open
// the socket that drives this node. Requests without Origin come from no web page.
bool origin_allowed(const http::request<http::string_body>& request, std::uint16_t port) {
    auto origin = request.find(http::field::origin);
    if (origin == request.end()) return true;
    const std::string suffix = ":" + std::to_string(port);
    const std::string_view value = trim(origin->value());
    return boost::beast::iequals(value, "http://127.0.0.1" + suffix) ||
           boost::beast::iequals(value, "http://localhost" + suffix);
}

}  // namespace

ChatRoutes chat_routes(SharedAppState state) { return ChatRoutes{std::move(state)}; }

Route match_chat_route(const http::request<http::string_body>& request, std::uint16_t port) {
    const std::string_view path = target_path(request.target());
    if (path.starts_with('/')) {
        const std::string_view rest = path.substr(1);
        if (rest.substr(0, rest.find('/')) == "ws") {
            if (request.method() != http::verb::get) return {RouteKind::method_not_allowed, "Method Not Allowed"};
            auto connection = request.find(http::field::connection);
            if (connection == request.end() || !lists_token(connection->value(), "upgrade"))
                return {RouteKind::bad_upgrade, "Connection header did not include 'upgrade'"};
            auto upgrade = request.find(http::field::upgrade);
            if (upgrade == request.end() || !boost::beast::iequals(trim(upgrade->value()), "websocket"))
                return {RouteKind::bad_upgrade, "'upgrade' header value is not 'websocket'"};
            auto version = request.find(http::field::sec_websocket_version);
            if (version == request.end() || trim(version->value()) != "13")
                return {RouteKind::bad_upgrade, "'sec-websocket-version' header is not '13'"};
            if (request.find(http::field::sec_websocket_key) == request.end())
                return {RouteKind::bad_upgrade, "'sec-websocket-key' header is missing"};
            if (!origin_allowed(request, port)) return {RouteKind::foreign_origin, "Forbidden"};
            return {RouteKind::websocket, {}};
        }
    }
    if (path == "/") return {RouteKind::page, {}};
    return {RouteKind::not_found, {}};
}

}  // namespace vorn
