// A time limit on one stream's exchange: when it passes, the stream is reset, so
// whatever read or write is pending fails at once. Lives on the stream's executor.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "p2p/stream/byte_stream.hpp"

namespace p2p::protocols {

class StreamDeadline {
public:
    // `on_expiry` runs (on the executor) just before the reset, e.g. to wake a
    // coroutine that waits for something other than the stream.
    StreamDeadline(const boost::asio::any_io_executor& executor, std::shared_ptr<ByteStream> stream,
                   std::chrono::steady_clock::duration limit, std::function<void()> on_expiry = {});
    ~StreamDeadline();  // cancels the timer
    StreamDeadline(const StreamDeadline&) = delete;
    StreamDeadline& operator=(const StreamDeadline&) = delete;

    bool expired() const noexcept { return state_->expired; }

private:
    struct State {
        std::weak_ptr<ByteStream> stream;
        std::function<void()> on_expiry;
        bool expired = false;
        bool cancelled = false;  // a tick already queued when we cancelled must do nothing
    };
    std::shared_ptr<State> state_;
    boost::asio::steady_timer timer_;
};

}  // namespace p2p::protocols
