// The run time of a node: one io_context served by a pool of threads for the
// general work, and a few single-threaded lanes for connections. A connection
// placed on a lane keeps its socket, Noise, Yamux and streams on one thread:
// handing a busy connection between threads costs more than its encryption.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "p2p/base/result.hpp"

namespace p2p::rt {

class Runtime {
public:
    // Starts `threads` threads on the shared context and one thread per lane.
    static Result<std::unique_ptr<Runtime>> start(std::size_t threads, std::size_t lanes);

    // Stops and joins the threads, then destroys every pending handler while all
    // contexts still exist (a handler of one context may own objects of another),
    // and only then the contexts.
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    boost::asio::io_context& io() { return shared_->context; }
    boost::asio::any_io_executor executor() { return shared_->context.get_executor(); }
    std::size_t lane_count() const { return lanes_.size(); }

    // A fresh strand on the next lane, in turn. Thread-safe.
    boost::asio::any_io_executor next_lane();
    // next_lane as a callable, for settings that pick an executor per connection;
    // valid while the run time lives.
    std::function<boost::asio::any_io_executor()> lane_picker();

    // Stops every context and joins its threads; handlers stay pending until the
    // run time is destroyed. Idempotent; not to be called from one of its threads.
    void stop();

private:
    // An io_context whose pending handlers can be destroyed before the context.
    struct Context : boost::asio::io_context {
        using boost::asio::io_context::io_context;
        using boost::asio::io_context::shutdown;
    };
    struct Part {
        explicit Part(int concurrency_hint) : context(concurrency_hint), work(context.get_executor()) {}
        Context context;
        boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work;
        std::vector<std::thread> threads;
    };

    Runtime() = default;
    Result<void> run_threads(Part& part, std::size_t count);

    std::unique_ptr<Part> shared_;
    std::vector<std::unique_ptr<Part>> lanes_;
    std::atomic<std::size_t> next_{0};
    bool stopped_ = false;
};

}  // namespace p2p::rt
