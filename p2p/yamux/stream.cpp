// Stream operations over the shared stream state; all on the session's strand.
#include "p2p/yamux/stream.hpp"

#include <algorithm>

#include "p2p/stream/stream_errors.hpp"
#include "p2p/yamux/session_core.hpp"
#include "p2p/yamux/stream_state.hpp"

namespace p2p::yamux {

namespace asio = boost::asio;

namespace {

// Reset takes precedence over a closed session, so a stream that was both reset and orphaned
// reports StreamError::reset. Otherwise the error carries StreamError::closed and the session's
// close reason in its text.
Failure stream_failure(const StreamState& s, const SessionCore& session) {
    if (s.reset) return fail(Error("yamux stream reset", make_error_code(StreamError::reset)));
    return fail(Error("yamux session closed: " + session.close_reason().describe(), make_error_code(StreamError::closed)));
}

}  // namespace

Stream::Stream(std::shared_ptr<SessionCore> session, std::shared_ptr<StreamState> state)
    : session_(std::move(session)), state_(std::move(state)) {}

Stream::~Stream() {
    // Dropped after the peer finished: nothing is lost, so close our half politely.
    // Dropped while the peer may still send: tell it to stop with RST.
    session_->end_stream(*state_, state_->remote_fin ? flag::kFin : flag::kRst);
    session_->release_closed_charge(*state_);
    // The shared state outlives this handle. Setting both flags makes any operation still holding
    // the state fail from now on.
    state_->reset = true;
    state_->local_reset = true;
}

std::uint32_t Stream::id() const { return state_->id; }

asio::any_io_executor Stream::get_executor() { return session_->executor(); }

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
    // Copying both shared pointers keeps the session and the state alive across the suspensions
    // below, even if the Stream handle is destroyed while this read is waiting.
    auto session = session_;
    auto state = state_;
    StreamState& s = *state;
    // An empty buffer returns 0 before any state check, so even a reset stream answers 0 here
    // rather than an error.
    if (buffer.empty()) co_return std::size_t{0};
    for (;;) {
        // A local reset fails the read even when bytes are still buffered.
        if (s.local_reset) co_return stream_failure(s, *session);
        // Buffered bytes are handed out before FIN or a remote RST is reported. on_consumed is
        // told each count n, which keeps receive_window = credit + buffered + unannounced.
        if (!s.buffer.empty()) {
            std::size_t n = s.buffer.read(buffer);
            session->on_consumed(s, n);
            co_return n;
        }
        // FIN is checked before reset, so a peer FIN followed by RST still ends in a clean 0 (end
        // of stream).
        if (s.remote_fin) co_return std::size_t{0};
        if (s.reset || s.session_gone) co_return stream_failure(s, *session);
        // readable wakes on data, FIN, RST or the session's end. The loop then re-checks every
        // condition in the same order.
        co_await s.readable.wait();
    }
}

asio::awaitable<Result<void>> Stream::write_all(std::span<const std::uint8_t> data) {
    auto session = session_;
    auto state = state_;
    StreamState& s = *state;
    std::size_t done = 0;
    do {
        // This is checked on every pass, so a reset during a wait ends the write. Chunks already
        // handed to send_data stay sent.
        if (s.reset || s.session_gone) co_return stream_failure(s, *session);
        if (s.local_fin) co_return fail(Error("write after close_write on a yamux stream", make_error_code(StreamError::closed)));
        // For empty data the do-while still runs the checks once, so a zero-length write on a dead
        // or closed stream fails instead of succeeding.
        if (done == data.size()) break;
        if (s.send_credit == 0) {
            co_await s.writable.wait();
            continue;
        }
        if (!session->has_room()) {
            co_await session->wait_for_room();
            continue;
        }
        // Example: with 10000 bytes left, send_credit 4000 and split_send_size 16384, the chunk is
        // 4000. The next pass then waits on writable.
        std::size_t chunk = std::min({data.size() - done, std::size_t{s.send_credit}, session->config().split_send_size});
        session->send_data(s, data.subspan(done, chunk));
        // chunk is at most send_credit, so this cannot underflow and the cast cannot truncate.
        s.send_credit -= static_cast<std::uint32_t>(chunk);
        done += chunk;
    } while (done < data.size());
    co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::close_write() {
    auto session = session_;
    auto state = state_;
    StreamState& s = *state;
    for (;;) {
        // local_fin is checked before reset, so a repeated close_write succeeds even after the
        // stream was later reset.
        if (s.local_fin) co_return Result<void>{};
        if (s.reset || s.session_gone) co_return stream_failure(s, *session);
        if (session->has_room()) break;
        co_await session->wait_for_room();
    }
    // When the peer has already sent FIN, both halves are now closed, so the stream is ended.
    // Otherwise only the FIN flag is sent.
    if (s.remote_fin) session->end_stream(s, flag::kFin);
    else session->send_flags(s, flag::kFin);
    s.local_fin = true;
    co_return Result<void>{};
}

void Stream::reset() {
    StreamState& s = *state_;
    session_->end_stream(s, flag::kRst);
    s.reset = true;
    s.local_reset = true;
    // Unread data is dropped. The local_reset flag already makes every later read fail.
    s.buffer.clear();
    session_->release_closed_charge(s);
    // Wakes any pending read_some or write_all, which re-check the flags and fail.
    s.readable.notify_all();
    s.writable.notify_all();
}

}  // namespace p2p::yamux
