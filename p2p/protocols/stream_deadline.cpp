// StreamDeadline: a steady_timer whose expiry resets the stream.
#include "p2p/protocols/stream_deadline.hpp"

namespace p2p::protocols {

// The handler captures the shared State rather than this, so a tick that runs after the deadline
// is destroyed still touches valid memory.
StreamDeadline::StreamDeadline(const boost::asio::any_io_executor& executor, std::shared_ptr<ByteStream> stream,
                               std::chrono::steady_clock::duration limit, std::function<void()> on_expiry)
    : state_(std::make_shared<State>(State{stream, std::move(on_expiry), false, false})), timer_(executor, limit) {
    timer_.async_wait([state = state_](const boost::system::error_code& ec) {
        if (ec || state->cancelled) return;
        state->expired = true;
        if (state->on_expiry) state->on_expiry();
        // Only a weak reference is held, so the deadline never keeps the stream alive; a stream
        // already gone is skipped.
        if (auto s = state->stream.lock()) s->reset();
    });
}

StreamDeadline::~StreamDeadline() {
    // Set before cancelling, so a tick already queued sees it and does nothing.
    state_->cancelled = true;
    timer_.cancel();
}

}  // namespace p2p::protocols
