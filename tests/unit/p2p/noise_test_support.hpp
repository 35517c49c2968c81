// Helpers for the Noise tests: handshake keys, random bytes, an in-memory stream
// with short reads, a loopback TCP pair, and a bounded way to run coroutines.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "p2p/noise/handshake.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/stream/tcp_stream.hpp"

namespace p2p::test {

// Transport keys of a real handshake between two fresh key pairs.
inline std::pair<noise::TransportKeys, noise::TransportKeys> handshake_keys() {
    noise::XxHandshake a(noise::Role::initiator, *X25519Keypair::generate());
    noise::XxHandshake b(noise::Role::responder, *X25519Keypair::generate());
    auto m1 = a.write_message({});
    (void)b.read_message(*m1);
    auto m2 = b.write_message({});
    (void)a.read_message(*m2);
    auto m3 = a.write_message({});
    (void)b.read_message(*m3);
    return {*a.split(), *b.split()};
}

inline std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen());
    return out;
}

// Reads serve `input` in pieces of at most `chunk` bytes, then end of stream;
// writes append to `*output`.
class MemoryStream final : public ByteStream {
public:
    MemoryStream(boost::asio::any_io_executor executor, std::vector<std::uint8_t> input, std::size_t chunk,
                 std::shared_ptr<std::vector<std::uint8_t>> output)
        : executor_(std::move(executor)), input_(std::move(input)), chunk_(chunk), output_(std::move(output)) {}

    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        std::size_t n = std::min({buffer.size(), chunk_, input_.size() - offset_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(offset_), n, buffer.begin());
        offset_ += n;
        co_return n;
    }
    boost::asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        if (closed_) co_return fail("write after close");
        ++writes;
        output_->insert(output_->end(), data.begin(), data.end());
        co_return Result<void>{};
    }
    boost::asio::awaitable<Result<void>> close_write() override {
        closed_ = true;
        co_return Result<void>{};
    }
    void reset() override {}
    boost::asio::any_io_executor get_executor() override { return executor_; }

    int writes = 0;
    // Input bytes handed out by reads so far.
    std::size_t consumed() const { return offset_; }

private:
    boost::asio::any_io_executor executor_;
    std::vector<std::uint8_t> input_;
    std::size_t offset_ = 0;
    std::size_t chunk_;
    std::shared_ptr<std::vector<std::uint8_t>> output_;
    bool closed_ = false;
};

struct TcpPair {
    ByteStreamPtr client;
    ByteStreamPtr server;
};

// Two connected sockets on 127.0.0.1 (port chosen by the system).
inline TcpPair make_tcp_pair(boost::asio::io_context& io) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    tcp::socket server = acceptor.accept();
    return {std::make_unique<TcpStream>(std::move(client)), std::make_unique<TcpStream>(std::move(server))};
}

// Runs the io_context until it has no work or 10 s passed; false on the limit.
inline bool run_bounded(boost::asio::io_context& io) {
    io.run_for(std::chrono::seconds(10));
    const bool finished = io.stopped();
    io.restart();
    return finished;
}

// Starts `task` (an awaitable<T>) and stores its result in `out`.
template <class T>
void spawn_into(boost::asio::io_context& io, boost::asio::awaitable<T> task, std::optional<T>& out) {
    boost::asio::co_spawn(
        io, [&out, t = std::move(task)]() mutable -> boost::asio::awaitable<void> { out.emplace(co_await std::move(t)); },
        boost::asio::detached);
}

}  // namespace p2p::test
