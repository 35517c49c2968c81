// The local web server on the wire: the page bytes, the route table's replies,
// the origin check, and the report of a port that cannot be bound.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/web_server/chat_page.hpp"
#include "tests/support/app_harness.hpp"

namespace vorn::test {
namespace {

// The path is taken from VORN_SOURCE_DIR, or the current directory when that variable is unset. A
// file that cannot be opened yields an empty string, which the caller's ASSERT_FALSE catches.
std::string read_source_file(const char* relative) {
    const char* root = std::getenv("VORN_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

TEST(LocalWebServer, ServesTheEmbeddedPageAtTheRoot) {
    AppHarness app;
    const std::string page = read_source_file("app/web/index.html");
    ASSERT_FALSE(page.empty());
    // The page compiled into the program must equal the source file byte for byte.
    EXPECT_EQ(chat_page_html(), page);
    // A query string and a POST to the root both still get the page.
    for (auto [method, target] : {std::pair(http::verb::get, "/"), std::pair(http::verb::get, "/?q"),
                                  std::pair(http::verb::post, "/")}) {
        auto reply = http_request(app.port(), method, target);
        EXPECT_EQ(reply.status, 200u) << target;
        EXPECT_EQ(reply.content_type, "text/html; charset=utf-8");
        EXPECT_EQ(reply.body, page);
    }
}

TEST(LocalWebServer, AnswersTheRouteTable) {
    AppHarness app;
    struct Case {
        http::verb method;
        const char* target;
        unsigned status;
    };
    // Routing is exact and case-sensitive. "/WS", "/wsx" and a ws under another path are not
    // routes, and each gets 404 with no body and no content type.
    const Case not_found[] = {{http::verb::get, "/index.html", 404}, {http::verb::get, "//", 404},
                              {http::verb::get, "/wsx", 404},        {http::verb::get, "/WS", 404},
                              {http::verb::delete_, "/x/ws", 404}};
    for (const auto& c : not_found) {
        auto reply = http_request(app.port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.body, "") << c.target;
        EXPECT_FALSE(reply.has_content_type) << c.target;
    }
    // Paths under /ws without an upgrade get a plain-text refusal: 400 for GET, 405 for POST.
    const Case refused[] = {{http::verb::get, "/ws", 400}, {http::verb::post, "/ws", 405},
                            {http::verb::get, "/ws/x", 400}};
    for (const auto& c : refused) {
        auto reply = http_request(app.port(), c.method, c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_EQ(reply.content_type, "text/plain; charset=utf-8");
        EXPECT_TRUE(reply.body.ends_with("\n")) << reply.body;
        // The first newline being the last character proves the body is a single line.
        EXPECT_EQ(reply.body.find('\n'), reply.body.size() - 1) << "one line";
    }
}

TEST(LocalWebServer, UpgradesEveryPathUnderWs) {
    AppHarness app;
    for (const char* target : {"/ws", "/ws/", "/ws/anything"}) {
        auto page = PageClient::connect(app.port(), target);
        ASSERT_TRUE(page) << target;
        auto identity = page->next();
        ASSERT_TRUE(identity) << target;
        // The identity message comes first, with a null name since none is set.
        EXPECT_EQ(*identity, R"({"name":null,"peer_id":")" + app.own_peer_id() + R"(","type":"identity"})");
    }
}

TEST(LocalWebServer, RefusesWebSocketsOfForeignPages) {
    AppHarness app;
    unsigned status = 0;
    EXPECT_FALSE(PageClient::connect(app.port(), "/ws", "http://evil.example", &status));
    EXPECT_EQ(status, 403u);
    const std::string own = "http://127.0.0.1:" + std::to_string(app.port());
    auto page = PageClient::connect(app.port(), "/ws", own, &status);
    ASSERT_TRUE(page);
    EXPECT_EQ(status, 101u);
    EXPECT_TRUE(page->next());
    EXPECT_EQ(app.client_count(), 1u) << "the refused page never joined the client list";
}

TEST(LocalWebServer, ReportsAPortThatCannotBeBound) {
    asio::io_context io;
    // Port 0 gets a free port. Holding the acceptor in taken keeps it bound, so serving on the
    // same port must fail.
    auto taken = bind_local_web(io.get_executor(), 0);
    ASSERT_TRUE(taken);
    const std::uint16_t port = taken->local_endpoint().port();
    auto [tx, rx] = p2p::rt::channel<NodeCommand>(1);
    testing::internal::CaptureStderr();
    bool done = false;
    asio::co_spawn(io, serve_local_web(chat_routes(make_app_state("self", tx)), port),
                   [&](std::exception_ptr) { done = true; });
    // The 10 s run bounds the wait. The server must end within it, not keep retrying.
    io.run_for(10s);
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(done);
    // rfind at position 0 is a prefix test: stderr must begin with the bind error for that address
    // and port.
    EXPECT_EQ(errors.rfind("error binding to 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << errors;
}

}  // namespace
}  // namespace vorn::test
