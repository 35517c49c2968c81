// Real network nodes in one process for tests: each built with NetworkNode::create
// and run by its own task, on a thread pool inside a network namespace (a fresh
// one holding only loopback, or a named one), so nothing leaves the test's links.
// The test talks to a node only through its two channels and the captured log.
#pragma once

#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/network/network_node.hpp"
#include "p2p/log/capture_sink.hpp"
#include "p2p/runtime/runtime.hpp"

namespace vorn::test {

struct NodeOptions {
    std::size_t event_capacity = kNodeChannelCapacity;
    std::size_t command_capacity = kNodeChannelCapacity;
    std::optional<p2p::Ed25519Keypair> keypair;  // a fresh one when none
    std::string listen_ip = "127.0.0.1";         // which "Listening on" address to take
};

struct RunningNode {
    p2p::Ed25519Keypair keypair;
    p2p::PeerId peer;
    std::uint16_t port = 0;
    p2p::Multiaddr address;  // listen_ip, the port and /p2p
    p2p::rt::Sender<NodeCommand> commands;
    std::optional<p2p::rt::Receiver<NodeEvent>> events;  // reset() drops the application's end
    std::vector<NodeEvent> seen;                          // taken from `events` so far, in order
    bool drained = true;                                  // wait_for takes its events

    std::size_t count_discovered(const p2p::PeerId& other) const;
    std::size_t count_disconnected(const p2p::PeerId& other) const;
    template <class T>
    std::vector<const T*> all() const {
        std::vector<const T*> out;
        for (const auto& e : seen)
            if (auto* t = std::get_if<T>(&e)) out.push_back(t);
        return out;
    }
};

// The process-wide log capture, admitting every level.
p2p::log::CaptureSink& captured_logs();
std::size_t count_logs(p2p::log::Level level, std::string_view message);
std::size_t count_logs_starting(p2p::log::Level level, std::string_view prefix);

class NodeNet {
public:
    // None when the namespace cannot be made or joined here (not root).
    static std::unique_ptr<NodeNet> isolated();
    static std::unique_ptr<NodeNet> inside(const std::string& netns_name);
    ~NodeNet();

    // Creates a node, runs it on port 0 and waits for its listen address.
    RunningNode& start(NodeOptions options = {});
    // Creates a node and runs it on `port`; the result when run returns within
    // the bound (a node that listens keeps running and gives none).
    std::optional<p2p::Result<void>> run_on_port(std::uint16_t port, NodeOptions options = {});

    // Queues a command without waiting; false when the channel is full or gone.
    static bool send(RunningNode& node, NodeCommand command);
    // Takes one event from the node's channel into `seen`; false when none is there.
    static bool take_one(RunningNode& node);

    // Takes every node's events into `seen` until `done` holds or `limit` passes.
    bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10));
    // Dials `to` from `from` and waits until `from` has announced it.
    bool connect(RunningNode& from, const RunningNode& to);

    // Runs `fn` on a thread inside the nodes' namespace (threads it starts stay there).
    void in_namespace(const std::function<void()>& fn);

private:
    explicit NodeNet(std::function<bool()> enter_namespace);
    // Spawns the node's task; its future is ready when run() returns.
    std::future<p2p::Result<void>> spawn(std::uint16_t port, NodeOptions options);
    bool started() const { return started_; }

    std::unique_ptr<p2p::rt::Runtime> runtime_;
    int namespace_fd_ = -1;
    bool started_ = false;
    std::deque<std::unique_ptr<RunningNode>> nodes_;
    struct Task;
    std::vector<std::shared_ptr<Task>> tasks_;  // cancelled on teardown
};

}  // namespace vorn::test
