// The application side in one test process: the real local web server on a free
// loopback port and the real event forwarder, with the node's ends of both channels
// held by the test; and a small WebSocket page client with bounded waits. The Beast
// client code lives in app_harness.cpp, compiled once for every suite that uses it.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/events/forward_node_events.hpp"
#include "app/state/app_state.hpp"
#include "app/web_server/local_web_server.hpp"
#include "p2p/runtime/task.hpp"

namespace vorn::test {

namespace asio = boost::asio;
namespace http = boost::beast::http;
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
    explicit AppHarness(std::string own_peer_id = p2p::PeerId::random().to_base58(), int threads = 4);
    ~AppHarness();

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
    bool run(asio::awaitable<void> op, std::chrono::milliseconds limit = 10s);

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

    std::size_t client_count();
    std::vector<std::string> peers();
    std::unordered_map<std::string, std::string> names();

    SharedAppState state;

private:
    std::string own_peer_id_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::optional<p2p::rt::Sender<NodeEvent>> event_tx_;
    std::optional<p2p::rt::Receiver<NodeCommand>> cmd_rx_;
    std::uint16_t port_ = 0;
    std::vector<std::thread> pool_;
};

// One chat page's WebSocket, driven on the calling thread.
class PageClient {
public:
    // Nothing when the upgrade is refused; `status` then holds the HTTP status.
    static std::unique_ptr<PageClient> connect(std::uint16_t port, std::string target = "/ws",
                                               std::optional<std::string> origin = std::nullopt,
                                               unsigned* status = nullptr);
    ~PageClient();

    // The next text frame, or nothing within `limit` (the page is then unusable).
    std::optional<std::string> next(std::chrono::milliseconds limit = 10s);
    // The next `n` texts; fewer when they do not come in time.
    std::vector<std::string> next_n(std::size_t n, std::chrono::milliseconds limit = 10s);
    bool send(const std::string& text, bool binary = false);
    void close();

private:
    struct Socket;
    PageClient();
    std::unique_ptr<Socket> socket_;
};

struct HttpReply {
    unsigned status = 0;
    std::string content_type;
    std::string body;
    bool has_content_type = false;
};

// One HTTP request on a fresh connection; status 0 when no reply came.
HttpReply http_request(std::uint16_t port, http::verb method, std::string target,
                       std::vector<std::pair<http::field, std::string>> headers = {});

// A page that upgrades and then never reads: a raw socket with a tiny receive buffer.
class StuckPage {
public:
    explicit StuckPage(std::uint16_t port);
    ~StuckPage();
    StuckPage(const StuckPage&) = delete;
    StuckPage& operator=(const StuckPage&) = delete;
    bool upgraded() const { return upgraded_; }

    // Drains what the server sent; true once the server has closed the connection.
    bool closed_by_server(std::chrono::milliseconds limit);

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
