// A peer driven by hand for hostile tests: plain sockets from a chosen loopback
// address that say nothing, and our own upgrade and Yamux used step by step
// (streams opened and left silent, a listener that never answers). Its
// coroutines run on an io_context of its own thread; what they keep lives in
// `held()` and goes on that thread. Every wait is bounded.
#pragma once

#include <boost/asio.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "p2p/crypto/keys.hpp"
#include "p2p/noise/identity.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/stream/tcp_stream.hpp"
#include "p2p/swarm/upgrade.hpp"

namespace vorn_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class RawPeer {
public:
    RawPeer() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
        auto noise = p2p::noise::NoiseIdentity::generate(keypair_);
        if (!noise) throw std::runtime_error(noise.error().describe());
        upgrade_ = {std::make_shared<const p2p::noise::NoiseIdentity>(std::move(*noise)), {}};
    }
    RawPeer(const RawPeer&) = delete;
    ~RawPeer() {
        run([this]() -> asio::awaitable<int> {
            held_.clear();
            co_return 0;
        }());
        work_.reset();
        io_.stop();
        thread_.join();
    }

    asio::io_context& io() { return io_; }
    const p2p::swarm::UpgradeConfig& upgrade() const { return upgrade_; }
    // Objects the peer's coroutines keep alive until the peer goes (its thread only).
    std::vector<std::shared_ptr<void>>& held() { return held_; }

    // Runs `task` on the peer's thread; nullopt when it took longer than `limit`.
    template <class T>
    std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto done = asio::co_spawn(io_, p2p::rt::with_timeout(std::move(task), limit), asio::use_future);
        if (done.wait_for(limit + std::chrono::seconds(5)) != std::future_status::ready)
            throw std::runtime_error("raw peer task did not stop");
        return done.get();
    }

    // A secured, muxed connection to `target` from `from` (a loopback address);
    // the session is held until the peer goes.
    asio::awaitable<p2p::Result<std::shared_ptr<p2p::yamux::Session>>> connect(tcp::endpoint target,
                                                                             std::string from = "127.0.0.1") {
        tcp::socket socket(io_);
        socket.open(tcp::v4());
        socket.bind({asio::ip::make_address(from), 0});
        auto [ec] = co_await socket.async_connect(target, asio::as_tuple(asio::use_awaitable));
        if (ec) co_return p2p::fail(std::error_code(ec));
        auto up = co_await p2p::swarm::upgrade_outbound(std::make_unique<p2p::TcpStream>(std::move(socket)), upgrade_,
                                                        std::nullopt);
        if (!up) co_return up.error();
        held_.push_back(up->session);
        co_return up->session;
    }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    p2p::Ed25519Keypair keypair_ = p2p::Ed25519Keypair::generate();
    p2p::swarm::UpgradeConfig upgrade_;
    std::vector<std::shared_ptr<void>> held_;
};

// A plain TCP connection from `from` to `target` that sends nothing (blocking
// connect, on the caller's io_context).
inline tcp::socket silent_connection(asio::io_context& io, tcp::endpoint target, const std::string& from = "127.0.0.1") {
    tcp::socket socket(io);
    socket.open(tcp::v4());
    socket.bind({asio::ip::make_address(from), 0});
    socket.connect(target);
    return socket;
}

// Whether the other end closed `socket` (end of stream or reset); bytes it sent
// are read and dropped. Waits at most `limit`.
inline bool closed_by_remote(tcp::socket& socket, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd ready{socket.native_handle(), POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0) return false;
        char buf[4096];
        ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, MSG_DONTWAIT);
        if (n == 0) return true;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
    }
}

// How many of `sockets` the other end closed: waits until `expected` are, or
// `limit` passes, then `settle` more for any beyond.
inline std::size_t count_closed(std::vector<tcp::socket>& sockets, std::size_t expected,
                                std::chrono::milliseconds limit,
                                std::chrono::milliseconds settle = std::chrono::milliseconds(300)) {
    std::vector<bool> closed(sockets.size(), false);
    auto tally = [&] { return static_cast<std::size_t>(std::count(closed.begin(), closed.end(), true)); };
    auto sweep = [&](std::chrono::milliseconds each) {
        for (std::size_t i = 0; i < sockets.size(); ++i)
            if (!closed[i]) closed[i] = closed_by_remote(sockets[i], each);
    };
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (tally() < expected && std::chrono::steady_clock::now() < deadline) sweep(std::chrono::milliseconds(20));
    auto settled = std::chrono::steady_clock::now() + settle;
    while (std::chrono::steady_clock::now() < settled) sweep(std::chrono::milliseconds(10));
    return tally();
}

}  // namespace vorn_test
