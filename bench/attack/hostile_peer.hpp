// The attacking peer, built from the stack's own pieces (TCP, multistream-select,
// Noise XX, Yamux) on an io_context of its own thread. Every connection proves a
// fresh identity, as an attacker's would. What its coroutines keep lives in
// `held()` and goes on that thread.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/crypto/keys.hpp"
#include "p2p/multiformats/peer_id.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/yamux/session.hpp"

namespace attack_bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// A secured connection with "/yamux/1.0.0" agreed and no session on it: what
// follows is raw Yamux frames. `local_port` finds the node's end of it in
// /proc/net/tcp (the bench shares the node's network namespace).
struct RawYamux {
    p2p::ByteStreamPtr stream;
    std::uint16_t local_port = 0;
};

// Whether the node still has its end of our connection from `local_port` to
// `node_port` open (established): a node that closed it shows another state
// (its FIN waits behind what we never read) or none.
bool node_end_established(std::uint16_t node_port, std::uint16_t local_port);

// A Yamux session over a secured connection, and who it proved to be.
struct Muxed {
    std::shared_ptr<p2p::yamux::Session> session;
    p2p::Ed25519Keypair keypair;
    p2p::PeerId peer;
};

class HostilePeer {
public:
    explicit HostilePeer(tcp::endpoint target);
    HostilePeer(const HostilePeer&) = delete;
    ~HostilePeer();

    // Runs `task` on the peer's thread; nullopt when it took longer than `limit`.
    template <class T>
    std::optional<T> run(asio::awaitable<T> task, std::chrono::milliseconds limit) {
        auto done = asio::co_spawn(io_, p2p::rt::with_timeout(std::move(task), limit), asio::use_future);
        if (done.wait_for(limit + std::chrono::seconds(10)) != std::future_status::ready) std::abort();
        return done.get();
    }

    std::vector<std::shared_ptr<void>>& held() { return held_; }
    // Drops everything held (on the peer's thread): the node sees resets.
    void drop_all();

    // With `receive_buffer`, the socket's receive buffer is set that small before
    // connecting, so that the kernel holds little of what the node sends.
    asio::awaitable<p2p::Result<RawYamux>> raw_yamux(std::string from, std::optional<int> receive_buffer = std::nullopt);
    // A session that opens nothing by itself. With `answer`, streams the node
    // opens are agreed for any of its protocols, then read and dropped;
    // without, they are left waiting (a peer that says nothing).
    asio::awaitable<p2p::Result<Muxed>> muxed(std::string from, bool answer);
    // An outbound stream with `protocol` agreed.
    asio::awaitable<p2p::Result<p2p::ByteStreamPtr>> open(p2p::yamux::Session& session, std::string protocol);

private:
    asio::awaitable<p2p::Result<tcp::socket>> dial(const std::string& from, std::optional<int> receive_buffer);

    tcp::endpoint target_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
    std::vector<std::shared_ptr<void>> held_;
    std::vector<std::shared_ptr<p2p::yamux::Session>> answering_;
};

// Reads and drops what `stream` receives until it ends; adds the bytes to `*count`.
asio::awaitable<void> drain(std::shared_ptr<p2p::ByteStream> stream, std::shared_ptr<std::size_t> count = nullptr);

}  // namespace attack_bench
