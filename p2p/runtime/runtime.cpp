// Runtime: starting, lane choice and the ordered tear-down.
#include "p2p/runtime/runtime.hpp"

#include <boost/asio/strand.hpp>

#include <system_error>

namespace p2p::rt {

namespace asio = boost::asio;

Result<std::unique_ptr<Runtime>> Runtime::start(std::size_t threads, std::size_t lanes) {
    std::unique_ptr<Runtime> runtime(new Runtime());
    // A request for 0 threads is raised to 1, so the shared context always has a thread running
    // it.
    runtime->shared_ = std::make_unique<Part>(static_cast<int>(std::max<std::size_t>(threads, 1)));
    for (std::size_t i = 0; i < lanes; ++i) runtime->lanes_.push_back(std::make_unique<Part>(1));
    // Returning the error destroys the runtime, whose destructor stops and joins every thread
    // already started.
    if (auto r = runtime->run_threads(*runtime->shared_, std::max<std::size_t>(threads, 1)); !r) return r.error();
    for (auto& lane : runtime->lanes_)
        if (auto r = runtime->run_threads(*lane, 1); !r) return r.error();
    return runtime;
}

Result<void> Runtime::run_threads(Part& part, std::size_t count) {
    try {
        // If a thread fails to start, the threads started before it stay in part.threads and are
        // joined on destruction.
        for (std::size_t i = 0; i < count; ++i) part.threads.emplace_back([&context = part.context] { context.run(); });
    } catch (const std::system_error& e) {
        return fail(Error(e.code()).context("cannot start a run-time thread"));
    }
    return {};
}

asio::any_io_executor Runtime::next_lane() {
    // Without lanes, each connection still gets its own strand, so its handlers never run
    // concurrently.
    if (lanes_.empty()) return asio::make_strand(shared_->context.get_executor());
    // Round robin: with 3 lanes the counter values 0, 1, 2, 3 pick lanes 0, 1, 2, 0.
    auto& lane = *lanes_[next_.fetch_add(1, std::memory_order_relaxed) % lanes_.size()];
    return asio::make_strand(lane.context.get_executor());
}

std::function<asio::any_io_executor()> Runtime::lane_picker() {
    return [this] { return next_lane(); };
}

void Runtime::stop() {
    if (stopped_) return;
    stopped_ = true;
    auto stop_part = [](Part& part) {
        // Dropping the guard alone would let run() return only once the queue drains; stop() makes
        // the threads return at once, leaving handlers pending.
        part.work.reset();
        part.context.stop();
    };
    stop_part(*shared_);
    for (auto& lane : lanes_) stop_part(*lane);
    auto join = [](Part& part) {
        for (auto& t : part.threads)
            if (t.joinable()) t.join();
    };
    // Every context was stopped before the first join, so the parts wind down together.
    join(*shared_);
    for (auto& lane : lanes_) join(*lane);
}

Runtime::~Runtime() {
    stop();
    // Destroying one context's handlers can queue work on another (a waker
    // posting, a cancelled timer); a second round destroys that too.
    for (int round = 0; round < 2; ++round) {
        shared_->context.shutdown();
        for (auto& lane : lanes_) lane->context.shutdown();
    }
    lanes_.clear();
    shared_.reset();
}

}  // namespace p2p::rt
