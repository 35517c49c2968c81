// The application side in one test process: the real local web server on a free
// loopback port and the real event forwarder, with the node's ends of both channels
// held by the test; and a small WebSocket page client with bounded waits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/events/forward_node_events.hpp"
#include "app/state/app_state.hpp"
#include "app/web_server/local_web_server.hpp"
#include "p2p/runtime/task.hpp"

namespace vorn::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;

// Waits (bounded) until `condition` holds.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

class AppHarness {
    // First, so that it goes last: the state and the tasks' frames hold its executors.
    asio::io_context io_;

public:
    explicit AppHarness(std::string own_peer_id = p2p::PeerId::random().to_base58(), int threads = 4)
        : own_peer_id_(own_peer_id), work_(asio::make_work_guard(io_)) {
        auto events = p2p::rt::channel<NodeEvent>(kNodeChannelCapacity);
        auto commands = p2p::rt::channel<NodeCommand>(kNodeChannelCapacity);
        event_tx_.emplace(std::move(events.first));
        cmd_rx_.emplace(std::move(commands.second));
        state = make_app_state(own_peer_id_, commands.first);
        auto acceptor = bind_local_web(io_.get_executor(), 0);
        if (!acceptor) throw std::runtime_error(acceptor.error().describe());
        port_ = acceptor->local_endpoint().port();
        p2p::rt::spawn_detached(io_, serve_connections(std::move(*acceptor), chat_routes(state)), "vorn_test");
        p2p::rt::spawn_detached(io_, forward_node_events(std::move(events.second), state), "vorn_test");
        for (int i = 0; i < threads; ++i) pool_.emplace_back([this] { io_.run(); });
    }
    ~AppHarness() {
        // The pages are gone by now; let their handlers leave the client list
        // first. A handler still waiting for the state's lock when the run time
        // stops would keep the state and itself alive in a cycle (a leak).
        eventually([this] { return client_count() == 0; }, 5s);
        work_.reset();
        io_.stop();
        for (auto& t : pool_) t.join();
    }

    std::uint16_t port() const { return port_; }
    const std::string& own_peer_id() const { return own_peer_id_; }
    asio::io_context& io() { return io_; }

    // Runs `op` on the pool; nothing when it has not finished within `limit`.
    template <class T>
    std::optional<T> run(asio::awaitable<T> op, std::chrono::milliseconds limit = 10s) {
        auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }
    bool run(asio::awaitable<void> op, std::chrono::milliseconds limit = 10s) {
        auto future = asio::co_spawn(io_, std::move(op), asio::use_future);
        if (future.wait_for(limit) != std::future_status::ready) return false;
        future.get();
        return true;
    }

    // As the node's loop does: waits while the event channel is full.
    bool send_event(NodeEvent event, std::chrono::milliseconds limit = 10s) {
        return run(event_tx_->send(std::move(event)), limit).value_or(false);
    }
    // The next command the application sent, or nothing within `limit`.
    std::optional<NodeCommand> next_command(std::chrono::milliseconds limit = 10s) {
        auto got = run(p2p::rt::with_timeout(cmd_rx_->receive(), limit), limit + 5s);
        if (!got || !*got) return std::nullopt;
        return std::move(**got);
    }
    // The node has let go of its command receiver (its loop ended).
    void drop_command_receiver() { cmd_rx_.reset(); }
    p2p::rt::Receiver<NodeCommand>& command_receiver() { return *cmd_rx_; }
    p2p::rt::Sender<NodeEvent>& event_sender() { return *event_tx_; }

    std::size_t client_count() {
        auto n = run([](SharedAppState s) -> asio::awaitable<std::size_t> {
            auto app = co_await s->read();
            co_return app->clients.size();
        }(state));
        return n.value_or(~std::size_t{0});
    }
    std::vector<std::string> peers() {
        auto list = run([](SharedAppState s) -> asio::awaitable<std::vector<std::string>> {
            auto app = co_await s->read();
            co_return app->peers;
        }(state));
        return list.value_or(std::vector<std::string>{});
    }

    std::unordered_map<std::string, std::string> names() {
        auto map = run([](SharedAppState s) -> asio::awaitable<std::unordered_map<std::string, std::string>> {
            auto app = co_await s->read();
            co_return app->names;
        }(state));
        return map.value_or(std::unordered_map<std::string, std::string>{});
    }

    SharedAppState state;

private:
    std::string own_peer_id_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<p2p::rt::Sender<NodeEvent>> event_tx_;
    std::optional<p2p::rt::Receiver<NodeCommand>> cmd_rx_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> pool_;
};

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

// One chat page's WebSocket, driven on the calling thread.
class PageClient {
public:
    // Nothing when the upgrade is refused; `status` then holds the HTTP status.
    static std::unique_ptr<PageClient> connect(std::uint16_t port, std::string target = "/ws",
                                               std::optional<std::string> origin = std::nullopt,
                                               unsigned* status = nullptr) {
        auto page = std::unique_ptr<PageClient>(new PageClient());
        bool done = false;
        boost::system::error_code ec;
        websocket::response_type response;
        page->ws_.set_option(websocket::stream_base::decorator([origin](websocket::request_type& req) {
            if (origin) req.set(http::field::origin, *origin);
        }));
        beast::get_lowest_layer(page->ws_).async_connect(
            asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), port), [&](boost::system::error_code e) {
                if (e) {
                    ec = e;
                    done = true;
                    return;
                }
                page->ws_.async_handshake(response, "127.0.0.1:" + std::to_string(port), target,
                                          [&](boost::system::error_code e2) {
                                              ec = e2;
                                              done = true;
                                          });
            });
        if (!drive(page->io_, [&] { return done; }, 10s) || ec) {
            if (status) *status = response.result_int();
            return nullptr;
        }
        if (status) *status = response.result_int();
        return page;
    }

    // The next text frame, or nothing within `limit` (the page is then unusable).
    std::optional<std::string> next(std::chrono::milliseconds limit = 10s) {
        bool done = false;
        boost::system::error_code ec;
        buffer_.clear();
        ws_.async_read(buffer_, [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        if (!drive(io_, [&] { return done; }, limit)) {
            beast::get_lowest_layer(ws_).cancel();
            drive(io_, [&] { return done; }, 5s);
            return std::nullopt;
        }
        if (ec) return std::nullopt;
        return beast::buffers_to_string(buffer_.data());
    }

    // The next `n` texts; fewer when they do not come in time.
    std::vector<std::string> next_n(std::size_t n, std::chrono::milliseconds limit = 10s) {
        std::vector<std::string> got;
        while (got.size() < n) {
            auto text = next(limit);
            if (!text) break;
            got.push_back(std::move(*text));
        }
        return got;
    }

    bool send(const std::string& text, bool binary = false) {
        bool done = false;
        boost::system::error_code ec;
        ws_.binary(binary);
        ws_.async_write(asio::buffer(text), [&](boost::system::error_code e, std::size_t) {
            ec = e;
            done = true;
        });
        return drive(io_, [&] { return done; }, 10s) && !ec;
    }

    void close() {
        bool done = false;
        ws_.async_close(websocket::close_code::normal, [&](boost::system::error_code) { done = true; });
        drive(io_, [&] { return done; }, 5s);
        // Read until the server's side is gone too.
        for (int i = 0; i < 1000; ++i) {
            done = false;
            boost::system::error_code ec;
            buffer_.clear();
            ws_.async_read(buffer_, [&](boost::system::error_code e, std::size_t) {
                ec = e;
                done = true;
            });
            if (!drive(io_, [&] { return done; }, 5s) || ec) break;
        }
    }

private:
    PageClient() : ws_(io_) {}
    asio::io_context io_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
};

struct HttpReply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
    bool has_content_type = false;
};

// One HTTP request on a fresh connection; status 0 when no reply came.
inline HttpReply http_request(std::uint16_t port, http::verb method, std::string target,
                              std::vector<std::pair<http::field, std::string>> headers = {}) {
    asio::io_context io;
    beast::tcp_stream stream(io);
    http::request<http::string_body> request(method, target, 11);
    request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    for (auto& [field, value] : headers) request.set(field, value);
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
    if (!drive(io, [&] { return done; }, 10s) || ec) return reply;
    reply.status = response.result_int();
    reply.has_content_type = response.find(http::field::content_type) != response.end();
    reply.content_type = std::string(response[http::field::content_type]);
    reply.body = response.body();
    return reply;
}

// A page that upgrades and then never reads: a raw socket with a tiny receive buffer.
class StuckPage {
public:
    explicit StuckPage(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int small = 4096;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
        const std::string upgrade = "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\n"
                                    "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
                                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
        if (::send(fd_, upgrade.data(), upgrade.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(upgrade.size())) return;
        // Read the 101 reply byte by byte, so that nothing after it is taken.
        std::string head;
        while (head.size() < 4096 && !head.ends_with("\r\n\r\n")) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0) return;
            char c;
            if (::recv(fd_, &c, 1, 0) != 1) return;
            head.push_back(c);
        }
        upgraded_ = head.starts_with("HTTP/1.1 101");
    }
    ~StuckPage() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool upgraded() const { return upgraded_; }

    // Drains what the server sent; true once the server has closed the connection.
    bool closed_by_server(std::chrono::milliseconds limit) {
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

private:
    int fd_ = -1;
    bool upgraded_ = false;
};


// The next command of kind T, passing over the GetRecord commands of name lookups.
template <class T>
std::optional<T> next_command_of(AppHarness& app, std::chrono::milliseconds limit = 10s) {
    for (int i = 0; i < 100000; ++i) {
        auto command = app.next_command(limit);
        if (!command) return std::nullopt;
        if (auto* wanted = std::get_if<T>(&*command)) return std::move(*wanted);
        if (!std::holds_alternative<GetRecord>(*command)) return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace vorn::test
