/*
 * Runs the application's web server and event forwarder on a thread pool inside one process, and
 * gives tests blocking clients to talk to them. AppHarness creates both node channels and keeps
 * the node's ends: the event sender and the command receiver. It builds the shared app state
 * around the command sender, binds a loopback acceptor, and spawns the server and forwarder before
 * the pool starts. Its readers run coroutines on that pool and wait on a future. PageClient and
 * http_request each step a private io_context on the caller's thread through drive, with a
 * deadline; StuckPage uses raw sockets and poll.
 */
#include "tests/support/app_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <stdexcept>

namespace vorn::test {

namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Order matters: the channels exist before the state that takes the command sender, and the
// acceptor before the routes that serve it. The pool starts last, so no handler runs on a
// half-built harness. A failed bind throws.
AppHarness::AppHarness(std::string own_peer_id, int threads)
    : own_peer_id_(own_peer_id), work_(asio::make_work_guard(io_)) {
    auto events = p2p::rt::channel<NodeEvent>(kNodeChannelCapacity);
    auto commands = p2p::rt::channel<NodeCommand>(kNodeChannelCapacity);
    event_tx_.emplace(std::move(events.first));
    cmd_rx_.emplace(std::move(commands.second));
    state = make_app_state(own_peer_id_, commands.first);
    auto acceptor = bind_local_web(io_.get_executor(), 0);
    if (!acceptor) throw std::runtime_error(acceptor.error().describe());
    // Binding port 0 lets the system pick a free port; it is read back here for the clients.
    port_ = acceptor->local_endpoint().port();
    p2p::rt::spawn_detached(io_, serve_connections(std::move(*acceptor), chat_routes(state)), "vorn_test");
    p2p::rt::spawn_detached(io_, forward_node_events(std::move(events.second), state), "vorn_test");
    for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
}

AppHarness::~AppHarness() {
    // The pages are gone by now; let their handlers leave the client list
    // first. A handler still waiting for the state's lock when the run time
    // stops would keep the state and itself alive in a cycle (a leak).
    eventually([this] { return client_count() == 0; }, 5s);
    // Only after the clients have left (or five seconds pass): release the guard so run() can
    // return, stop, then join every pool thread.
    work_.reset();
    io_.stop();
    for (auto& t : pool_) t.join();
}

// future.get rethrows any exception from `op`. On a time-out `op` is not cancelled and goes on
// running on the pool.
bool AppHarness::run(asio::awaitable<void> op, std::chrono::milliseconds limit) {
    auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
    if (future.wait_for(limit) != std::future_status::ready) return false;
    future.get();
    return true;
}

std::size_t AppHarness::client_count() {
    auto n = run([](SharedAppState s) -> asio::awaitable<std::size_t> {
        auto app = co_await s->read();
        co_return app->clients.size();
    }(state));
    // The largest size_t on a time-out, so the destructor's wait for zero never takes a time-out
    // for an empty list.
    return n.value_or(~std::size_t{0});
}

std::vector<std::string> AppHarness::peers() {
    auto list = run([](SharedAppState s) -> asio::awaitable<std::vector<std::string>> {
        auto app = co_await s->read();
        co_return app->peers;
    }(state));
    // The copy is made under the state's read lock; a time-out gives an empty list, the same as a
    // real empty one.
    return list.value_or(std::vector<std::string>{});
}

std::unordered_map<std::string, std::string> AppHarness::names() {
    auto map = run([](SharedAppState s) -> asio::awaitable<std::unordered_map<std::string, std::string>> {
        auto app = co_await s->read();
        co_return app->names;
    }(state));
    return map.value_or(std::unordered_map<std::string, std::string>{});
}

namespace {

// Runs `io` until `done` holds or `limit` passes; false on time-out.
template <class Done>
bool drive(asio::io_context& io, Done done, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done()) {
        const auto left = deadline - std::chrono::steady_clock::now();
        if (left <= 0s) return false;
        if (io.run_one_for(left) == 0 && io.stopped()) return done();  // nothing left that could finish it
    }
    return true;
}

}  // namespace

// Each client owns its own io_context, so its operations move only while the calling thread is
// inside drive.
struct PageClient::Socket {
    Socket() : ws(io) {}
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws;
    beast::flat_buffer buffer;
};

PageClient::PageClient() : socket_(std::make_unique<Socket>()) {}
PageClient::~PageClient() = default;

std::unique_ptr<PageClient> PageClient::connect(std::uint16_t port, std::string target,
                                                std::optional<std::string> origin, unsigned* status) {
    auto page = std::unique_ptr<PageClient>(new PageClient());
    auto& s = *page->socket_;
    bool done = false;
    boost::system::error_code ec;
    websocket::response_type response;
    // The Origin header goes out only when one is given, so tests can try both with and without
    // it.
    s.ws.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
        if (origin) req.set(http::field::origin, *origin);
    }));
    beast::get_lowest_layer(s.ws).async_connect(
        asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code e) {
            if (e) {
                ec = e;
                done = true;
                return;
            }
            s.ws.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                                 [&](boost::system::error_code e2) {
                                     ec = e2;
                                     done = true;
                                 });
        });
    if (!drive(s.io, [&] { return done; }, 10s) || ec) {
        // The status is reported on failure too, so a refused upgrade shows the HTTP status it
        // got.
        if (status) *status = response.result_int();
        return nullptr;
    }
    if (status) *status = response.result_int();
    return page;
}

std::optional<std::string> PageClient::next(std::chrono::milliseconds limit) {
    auto& s = *socket_;
    bool done = false;
    boost::system::error_code ec;
    // Cleared first, so each call returns exactly one message.
    s.buffer.clear();
    s.ws.async_read(s.buffer, [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    if (!drive(s.io, [&] { return done; }, limit)) {
        // On a time-out the read is cancelled and driven a little longer, so its handler still
        // runs and sets this frame's `done` before the call returns.
        beast::get_lowest_layer(s.ws).cancel();
        drive(s.io, [&] { return done; }, 5s);
        return std::nullopt;
    }
    if (ec) return std::nullopt;
    return beast::buffers_to_string(s.buffer.data());
}

std::vector<std::string> PageClient::next_n(std::size_t n, std::chrono::milliseconds limit) {
    std::vector<std::string> got;
    // Stops at the first message that does not come; each message gets its own `limit`, so the
    // whole wait can reach n times `limit`.
    while (got.size() < n) {
        auto text = next(limit);
        if (!text) break;
        got.push_back(std::move(*text));
    }
    return got;
}

bool PageClient::send(const std::string& text, bool binary) {
    auto& s = *socket_;
    bool done = false;
    boost::system::error_code ec;
    // Sets the frame type for this write and every later one.
    s.ws.binary(binary);
    s.ws.async_write(asio::buffer(text), [&](boost::system::error_code e, std::size_t) {
        ec = e;
        done = true;
    });
    return drive(s.io, [&] { return done; }, 10s) && !ec;
}

void PageClient::close() {
    auto& s = *socket_;
    bool done = false;
    // Our close frame goes first, then reads continue until an error, which marks the server's
    // side as finished too.
    s.ws.async_close(websocket::close_code::normal, [&](boost::system::error_code) { done = true; });
    drive(s.io, [&] { return done; }, 5s);
    // Read until the server's side is gone too.
    for (int i = 0; i < 1000; ++i) {
        done = false;
        boost::system::error_code ec;
        s.buffer.clear();
        s.ws.async_read(s.buffer, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        // Bounded at 1000 reads of at most five seconds each.
        if (!drive(s.io, [&] { return done; }, 5s) || ec) break;
    }
}

HttpReply http_request(std::uint16_t port, http::verb method, std::string target,
                       std::vector<std::pair<http::field, std::string>> headers) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    // HTTP/1.1. Host is set before the caller's headers, so a header list can replace it.
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [field, value] : headers) request.set(field, value);
    // Sets the length headers for the (usually empty) body.
    request.prepare_payload();
    http::response<http::string_body> response;
    beast::flat_buffer buffer;
    bool done = false;
    boost::system::error_code ec;
    stream.async_connect(asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port),
                         [&](boost::system::error_code e) {
                             if (e) {
                                 ec = e;
                                 done = true;
                                 return;
                             }
                             http::async_write(stream, request, [&](boost::system::error_code e2, std::size_t) {
                                 if (e2) {
                                     ec = e2;
                                     done = true;
                                     return;
                                 }
                                 http::async_read(stream, buffer, response,
                                                  [&](boost::system::error_code e3, std::size_t) {
                                                      ec = e3;
                                                      done = true;
                                                  });
                             });
                         });
    HttpReply reply;
    // A failed connect, write or read, or a time-out, returns the default reply with status 0.
    if (!drive(io, [&] { return done; }, 10s) || ec) return reply;
    reply.status = response.result_int();
    // operator[] gives an empty value both when the header is missing and when it is empty; this
    // flag tells the two apart.
    reply.has_content_type = response.find(http::field::content_type) != response.end();
    reply.content_type = std::string(response[http::field::content_type]);
    reply.body = response.body();
    return reply;
}

StuckPage::StuckPage(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connect, so the server's writes to a page that never reads soon fill the path and
    // back up.
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // On any failure here the page stays not upgraded.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return;
    // Read the 101 reply byte by byte, so that nothing after it is taken.
    std::string head;
    // At most 4096 bytes, with up to ten seconds of poll per byte.
    while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0) return;
        char c;
        if (::recv(fd_, &c, 1, 0) != 1) return;
        head.push_back(c);
    }
    upgraded_ = head.starts_with("HTTP/1.1 101");
}

StuckPage::~StuckPage() {
    if (fd_ >= 0) ::close(fd_);
}

// Reads and throws away what arrives until `limit`; a recv of 0 (end of stream) or an error counts
// as closed by the server. Draining lets the end of the stream be seen behind any data still
// queued.
bool StuckPage::closed_by_server(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[65536];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) < 0) return false;
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
        if (n <= 0) return true;
    }
    return false;
}

}  // namespace vorn::test
