// How jobs on other threads hand results back to a connection: posting to its
// executor while the connection lives. The connection closes the gate when it
// goes, after which late results are dropped on the job's thread, so nothing
// is ever posted to an executor that may be gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>

#include <mutex>
#include <utility>

namespace p2p::rt {

class CompletionGate {
public:
    explicit CompletionGate(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

    // Thread-safe. The handler must not own anything that has to be let go
    // on the connection's executor: when the gate is closed it is destroyed here.
    template <class Handler>
    void post(Handler&& handler) {
        std::lock_guard lock(mutex_);
        if (open_) boost::asio::post(executor_, std::forward<Handler>(handler));
    }

    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
    }

private:
    std::mutex mutex_;
    bool open_ = true;
    boost::asio::any_io_executor executor_;
};

}  // namespace p2p::rt
