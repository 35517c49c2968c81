// The well-behaved peer's side: a node of its own that sends the node under
// attack one direct request at a time, paced, and times each until its
// response. Runs on an io_context of its own thread.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/attack/bench_node.hpp"

namespace attack_bench {

struct LatencyFigures {
    std::size_t answered = 0;
    std::size_t lost = 0;  // no accepted response within kProbeWait
    double p50_ms = 0;
    double max_ms = 0;
};

// A request with no response by then counts as lost (the request-response time-out is 10 s).
inline constexpr std::chrono::seconds kProbeWait{12};

class LatencyProbe {
public:
    LatencyProbe(BenchNode& node, p2p::PeerId target);
    LatencyProbe(const LatencyProbe&) = delete;
    ~LatencyProbe();

    // Requests go out every `gap` until stop(), which waits for the last one.
    void start(std::chrono::milliseconds gap = std::chrono::milliseconds(50));
    LatencyFigures stop();

private:
    boost::asio::awaitable<void> loop(std::chrono::milliseconds gap);

    BenchNode& node_;
    p2p::PeerId target_;
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::thread thread_;
    std::atomic<bool> stopping_{false};
    std::future<void> running_;
    std::vector<double> millis_;  // written by the probe's coroutine only while it runs
    std::size_t lost_ = 0;
};

}  // namespace attack_bench
