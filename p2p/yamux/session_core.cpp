// Yamux session machinery: frame dispatch, flow control, the outgoing queue.
#include "p2p/yamux/session_core.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <limits>
#include <string>

#include "p2p/stream/stream_errors.hpp"
#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"

namespace p2p::yamux {

namespace asio = boost::asio;

namespace {

Failure protocol_error(std::string text) { return fail(Error(std::move(text), make_error_code(StreamError::protocol))); }

// Errors are matched by code alone; read_loop uses this to decide whether a go-away with
// protocol_error is sent.
bool is_protocol_error(const Error& e) { return e.code() == make_error_code(StreamError::protocol); }

}  // namespace

SessionCore::SessionCore(ByteStreamPtr inner, Role role, YamuxConfig config)
    : executor_(inner->get_executor()),
      inner_(std::move(inner)),
      role_(role),
      config_(config),
      next_id_(role == Role::client ? 1 : 2),
      writer_wake_(executor_),
      writer_finished_(executor_),
      room_(executor_),
      control_room_(executor_),
      inbound_(executor_),
      ack_backlog_(executor_),
      write_deadline_(executor_) {
    // The split size is raised to 1, the initial window to the protocol default and the per-stream
    // cap to the initial window. The cap is also held at or below 2^31-1, so any window fits the
    // 32-bit length field and two grants can be summed (see send_window_update).
    config_.split_send_size = std::max<std::size_t>(config_.split_send_size, 1);
    config_.initial_window = std::max(config_.initial_window, kDefaultWindow);
    config_.max_stream_receive_window = std::max<std::size_t>(config_.max_stream_receive_window, config_.initial_window);
    config_.max_stream_receive_window =
        std::min<std::size_t>(config_.max_stream_receive_window, std::numeric_limits<std::uint32_t>::max() / 2);
}

// Each loop takes shared_from_this(), keeping the core alive until it returns.
void SessionCore::start() {
    rt::spawn_detached(executor_, read_loop(), log::target::kYamux);
    rt::spawn_detached(executor_, write_loop(), log::target::kYamux);
}

// Client ids are odd and server ids even, so a client sees id 2 as the peer's and id 3 as its own.
bool SessionCore::is_remote_id(std::uint32_t id) const {
    bool odd = (id & 1) != 0;
    return role_ == Role::client ? !odd : odd;
}

std::shared_ptr<StreamState> SessionCore::create_stream(std::uint32_t id, bool outbound) {
    // Every stream gets the protocol's default window (a peer's SYN that does not fit
    // its budget was refused before); more only while the whole connection, and for
    // the peer's streams its budget too, stays within bounds.
    std::size_t left = config_.max_connection_receive_window - std::min(config_.max_connection_receive_window, receive_window_total_ + kDefaultWindow);
    if (!outbound) {
        left = std::min(left, config_.max_inbound_window_bytes - std::min(config_.max_inbound_window_bytes, inbound_window_total_ + kDefaultWindow));
    }
    // Example: budget 1000, total 600, default 100 gives left 300; an initial window of 250 then
    // gets extra min(150, 300) = 150 and a window of 250.
    std::size_t extra = std::min<std::size_t>(config_.initial_window - kDefaultWindow, left);
    auto window = static_cast<std::uint32_t>(kDefaultWindow + extra);
    auto state = std::make_shared<StreamState>(id, outbound, window, executor_);
    receive_window_total_ += window;
    streams_.emplace(id, state);
    if (outbound) {
        // Counted until the peer's ACK arrives; open() waits while max_ack_backlog of these are
        // outstanding.
        ++unacked_outbound_;
    } else {
        inbound_window_total_ += window;
        // The peer's SYN only promised the default window; take_inbound() grants this extra once
        // the stream is accepted.
        state->extra_credit_on_ack = static_cast<std::uint32_t>(extra);
    }
    return state;
}

void SessionCore::unregister(StreamState& stream) {
    // Safe to call twice: the flag makes every later call a no-op.
    if (!stream.registered) return;
    stream.registered = false;
    // A window update of this stream still sits in the current batch; that frame now belongs to a
    // stream out of the table and holds a slot (see stream_slots_left).
    if (stream.update_batch == out_batch_) ++leftovers_queued_;
    receive_window_total_ -= stream.receive_window;
    if (!stream.outbound) {
        // Data the peer completed before it reset stays readable and keeps its share.
        stream.closed_charge = static_cast<std::uint32_t>(std::min<std::size_t>(stream.buffer.size(), stream.receive_window));
        // Example: window 100 with 30 bytes buffered leaves a charge of 30, so the inbound total
        // drops by 70 now and by the rest as the bytes are read.
        inbound_window_total_ -= stream.receive_window - stream.closed_charge;
    }
    if (stream.outbound && !stream.acknowledged) {
        --unacked_outbound_;
        ack_backlog_.notify_all();
    }
    streams_.erase(stream.id);
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> SessionCore::open() {
    for (;;) {
        if (closed_) co_return fail(close_reason_);
        // Both limits must allow it; each wake loops back to recheck closed_, since terminate()
        // notifies both signals.
        if (unacked_outbound_ < config_.max_ack_backlog && has_room()) break;
        if (unacked_outbound_ >= config_.max_ack_backlog) co_await ack_backlog_.wait();
        else co_await room_.wait();
    }
    // Checked after any wait; a full table fails at once instead of waiting.
    if (streams_.size() >= config_.max_streams) {
        co_return fail(Error("too many yamux streams open", make_error_code(StreamError::closed)));
    }
    // next_id_ is 64-bit, so stepping past the last 32-bit id is seen here instead of wrapping to
    // a used id.
    if (next_id_ > std::numeric_limits<std::uint32_t>::max()) {
        co_return fail(Error("yamux stream ids exhausted", make_error_code(StreamError::closed)));
    }
    auto id = static_cast<std::uint32_t>(next_id_);
    next_id_ += 2;
    auto state = create_stream(id, true);
    // The SYN's delta announces only what exceeds the default window the peer already assumes.
    send_flags(*state, flag::kSyn, state->receive_window - kDefaultWindow);
    co_return state;
}

std::shared_ptr<StreamState> SessionCore::take_inbound() {
    if (inbound_queue_.empty()) return nullptr;
    auto state = std::move(inbound_queue_.front());
    inbound_queue_.pop_front();
    state->in_backlog = false;
    // A larger window than the default can only be announced with the ACK; in the
    // default set-up the ACK waits for our first frame on the stream.
    if (state->extra_credit_on_ack > 0 && state->registered) {
        send_window_update(*state, state->extra_credit_on_ack);
        state->extra_credit_on_ack = 0;
    }
    return state;
}

// ---- outgoing queue ----

bool SessionCore::has_room() const {
    // Counts only the batch not yet being written, so swapping it out in write_loop makes room at
    // once.
    return out_.size() < config_.max_buffered_bytes && out_frames_ < config_.max_buffered_frames;
}

std::uint16_t SessionCore::take_ack(StreamState& stream) {
    // The ACK rides on the first frame we send on an inbound stream; clearing the flag keeps it to
    // one.
    if (!stream.ack_pending) return 0;
    stream.ack_pending = false;
    return flag::kAck;
}

void SessionCore::frame_appended() {
    ++out_frames_;
    // The high-water marks include the batch being written, which still occupies memory.
    high_water_ = std::max(high_water_, out_.size() + in_flight_.size());
    frames_high_water_ = std::max(frames_high_water_, out_frames_ + in_flight_frames_);
    writer_wake_.notify_all();
}

void SessionCore::clear_outgoing() {
    out_.clear();
    out_frames_ = 0;
    leftovers_queued_ = 0;
    // Bumping the batch number stops send_window_update from patching offsets into cleared bytes.
    ++out_batch_;
}

void SessionCore::append_header(const FrameHeader& header) {
    auto bytes = encode_header(header);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    frame_appended();
}

void SessionCore::send_data(StreamState& stream, std::span<const std::uint8_t> chunk) {
    // After terminate() nothing more is queued, so data for a sealed session is dropped.
    if (sealed_) return;
    FrameHeader header{FrameType::data, take_ack(stream), stream.id, static_cast<std::uint32_t>(chunk.size())};
    auto bytes = encode_header(header);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    out_.insert(out_.end(), chunk.begin(), chunk.end());
    frame_appended();
}

void SessionCore::send_flags(StreamState& stream, std::uint16_t flags, std::uint32_t delta) {
    if (sealed_) return;
    append_header({FrameType::window_update, static_cast<std::uint16_t>(flags | take_ack(stream)), stream.id, delta});
}

void SessionCore::send_window_update(StreamState& stream, std::uint32_t delta) {
    if (sealed_) return;
    // The stream's last update is in the batch still queued, so its header is rewritten in place:
    // a queued delta of 100 plus 50 becomes one frame of 150. The decode check confirms the offset
    // still holds this stream's update.
    if (stream.update_batch == out_batch_) {
        auto queued = decode_header(std::span<const std::uint8_t>(out_).subspan(stream.update_at, kHeaderSize));
        // Windows stay below 2^31, so the sum of two grants fits.
        if (queued && queued->type == FrameType::window_update && queued->stream_id == stream.id) {
            queued->length += delta;
            encode_header(*queued, std::span(out_).subspan(stream.update_at).first<kHeaderSize>());
            return;
        }
    }
    // Recorded before send_flags appends, so update_at is the offset where this header begins.
    stream.update_batch = out_batch_;
    stream.update_at = out_.size();
    send_flags(stream, 0, delta);
}

void SessionCore::end_stream(StreamState& stream, std::uint16_t flags) {
    if (!stream.registered) return;
    if (!sealed_) {
        send_flags(stream, flags);
        // The final frame counts as a leftover holding a stream slot until it is written.
        ++leftovers_queued_;
    }
    unregister(stream);
}

void SessionCore::release_closed_charge(StreamState& stream, std::size_t n) {
    // Reading more than the remaining charge releases only the charge.
    const auto released = static_cast<std::uint32_t>(std::min<std::size_t>(n, stream.closed_charge));
    stream.closed_charge -= released;
    // After the session's end the totals were dropped at once.
    if (!closed_) inbound_window_total_ -= released;
}

void SessionCore::on_consumed(StreamState& stream, std::size_t n) {
    if (stream.closed_charge > 0) release_closed_charge(stream, n);
    // No credit goes back once the peer has finished, reset, or the stream is out of the table.
    if (!stream.registered || stream.remote_fin || stream.reset) return;
    stream.unannounced += static_cast<std::uint32_t>(n);
    // Grant the credit back once half the window is read: few updates, no stalls.
    if (stream.unannounced < stream.receive_window / 2) return;
    std::uint32_t delta = stream.unannounced + grow_window(stream);
    stream.unannounced = 0;
    // receive_credit is what the peer may still send; on_data rejects frames beyond it.
    stream.receive_credit += delta;
    send_window_update(stream, delta);
}

std::uint32_t SessionCore::grow_window(StreamState& stream) {
    const bool held_back = stream.credit_used_up;
    stream.credit_used_up = false;
    // Only when the peer waited on us and our reader keeps pace: when the credit
    // runs out, half a window or more lies unread, so a reader that falls behind
    // still holds about half a window when the update is due; one that keeps
    // pace holds at most what arrived since its last read.
    if (!held_back || stream.buffer.size() > stream.receive_window / 4) return 0;
    // Example: window 1000 and cap 1500 give target 1500 and growth up to 500, less if the
    // connection or inbound budget has less left.
    const std::size_t target = std::min<std::size_t>(std::size_t{stream.receive_window} * 2, config_.max_stream_receive_window);
    if (target <= stream.receive_window) return 0;
    const std::size_t budget = config_.max_connection_receive_window;
    std::size_t left = receive_window_total_ >= budget ? 0 : budget - receive_window_total_;
    if (!stream.outbound) {
        const std::size_t inbound_budget = config_.max_inbound_window_bytes;
        left = std::min(left, inbound_window_total_ >= inbound_budget ? 0 : inbound_budget - inbound_window_total_);
    }
    const auto growth = static_cast<std::uint32_t>(std::min(target - stream.receive_window, left));
    // The growth is booked against the window and the totals now and returned so it is added to
    // this update's delta.
    stream.receive_window += growth;
    receive_window_total_ += growth;
    if (!stream.outbound) inbound_window_total_ += growth;
    return growth;
}

asio::awaitable<void> SessionCore::wait_for_control_room() {
    while (!closed_ && control_frames_ >= config_.max_pending_control_frames) co_await control_room_.wait();
}

asio::awaitable<void> SessionCore::write_loop() {
    // Holds the core alive for the loop's whole life, even after the Session is gone.
    auto self = shared_from_this();
    for (;;) {
        while (out_.empty() && !closed_) co_await writer_wake_.wait();
        // Breaks only when closed and the queue is empty, so a go-away queued by terminate() is
        // written first.
        if (out_.empty()) break;  // closed and flushed
        // New frames fill the old in_flight_ storage while this batch is written. The counters
        // reset and the batch number advances, so no update is patched into bytes already being
        // written.
        std::swap(out_, in_flight_);
        in_flight_frames_ = out_frames_;
        leftovers_in_flight_ = leftovers_queued_;
        out_frames_ = 0;
        control_frames_ = 0;
        leftovers_queued_ = 0;
        ++out_batch_;
        room_.notify_all();
        control_room_.notify_all();
        auto written = co_await timed_write(in_flight_);
        in_flight_.clear();
        in_flight_frames_ = 0;
        leftovers_in_flight_ = 0;
        // The connection is unusable: end without a go-away and drop whatever was queued
        // meanwhile.
        if (!written) {
            terminate(written.error().context("yamux write failed"), std::nullopt);
            clear_outgoing();
            break;
        }
    }
    // Our half is closed only on an inner stream that was not reset.
    if (!inner_aborted_) (void)co_await timed_close_write();
    writer_done_ = true;
    writer_finished_.notify_all();
}

// The inner stream's operations take no deadline, so a deadline that passes
// aborts the inner stream, which fails the write in progress.
asio::awaitable<Result<void>> SessionCore::timed_write(std::span<const std::uint8_t> bytes) {
    // The deadline covers this one write; disarming afterwards keeps it from firing on a later
    // one.
    arm_write_deadline();
    auto written = co_await inner_->write_all(bytes);
    disarm_write_deadline();
    co_return written;
}

asio::awaitable<Result<void>> SessionCore::timed_close_write() {
    arm_write_deadline();
    auto closed = co_await inner_->close_write();
    disarm_write_deadline();
    co_return closed;
}

void SessionCore::arm_write_deadline() {
    write_deadline_.expires_after(config_.write_timeout);
    // Each arm and disarm bumps the generation, so a handler from an earlier arm, or one cancelled
    // but already queued, sees a mismatch and returns; the weak pointer keeps the timer from
    // holding the core alive.
    write_deadline_.async_wait([weak = weak_from_this(), generation = ++write_generation_](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (ec || !self || self->write_generation_ != generation) return;
        self->on_write_timeout();
    });
}

void SessionCore::on_write_timeout() {
    log::debug(log::target::kYamux, "peer read nothing for {} ms; aborting the connection",
               std::chrono::duration_cast<std::chrono::milliseconds>(config_.write_timeout).count());
    // Set before terminate() so close() can tell a timeout from an orderly end.
    write_timed_out_ = true;
    terminate(stream_error(StreamError::timed_out, "yamux write timed out: the peer stopped reading"), std::nullopt);
    abort_inner();
}

asio::awaitable<void> SessionCore::wait_writer_done() {
    // Keeps the core alive while close() waits, whoever else lets go.
    auto self = shared_from_this();
    while (!writer_done_) co_await writer_finished_.wait();
}

std::size_t SessionCore::unread_bytes() const {
    std::size_t n = 0;
    for (const auto& [id, stream] : streams_) n += stream->buffer.size();
    for (const auto& stream : inbound_queue_)
        if (!stream->registered) n += stream->buffer.size();  // reset before it was accepted
    return n;
}

// ---- ending ----

void SessionCore::terminate(Error reason, std::optional<GoAwayCode> go_away) {
    // Only the first call counts; later reasons and go-aways are ignored.
    if (closed_) return;
    if (go_away) {
        // Only a non-normal go-away drops what is queued; a normal one goes out after it.
        if (*go_away != GoAwayCode::normal) clear_outgoing();  // the streams are gone; only the reason still matters
        // The go-away's length field carries the code.
        append_header({FrameType::go_away, 0, 0, static_cast<std::uint32_t>(*go_away)});
    }
    // Sealed after the go-away is appended, so it is the last frame queued.
    sealed_ = true;
    closed_ = true;
    close_reason_ = std::move(reason);
    for (auto& [id, stream] : streams_) {
        stream->session_gone = true;
        // Marked unregistered so later unregister() calls do nothing; the totals are zeroed below
        // instead.
        stream->registered = false;
        stream->readable.notify_all();
        stream->writable.notify_all();
    }
    for (auto& stream : inbound_queue_) stream->in_backlog = false;
    streams_.clear();
    inbound_queue_.clear();
    receive_window_total_ = 0;
    inbound_window_total_ = 0;
    unacked_outbound_ = 0;
    writer_wake_.notify_all();
    room_.notify_all();
    control_room_.notify_all();
    inbound_.notify_all();
    ack_backlog_.notify_all();
    // Moved out and reset before waking, so each waker is used once.
    if (accept_waker_) {
        auto waker = std::move(*accept_waker_);
        accept_waker_.reset();
        waker.wake();
    }
}

void SessionCore::shutdown() {
    // No go-away is sent; the reset below also makes write_loop skip closing our half.
    terminate(Error("yamux session dropped", make_error_code(StreamError::closed)), std::nullopt);
    abort_inner();
}

void SessionCore::abort_inner() {
    // Disarmed first so a pending deadline cannot fire on a stream already reset.
    disarm_write_deadline();
    if (!inner_aborted_) {
        inner_aborted_ = true;
        inner_->reset();
    }
}

// ---- incoming frames ----

asio::awaitable<void> SessionCore::read_loop() {
    auto self = shared_from_this();
    HeaderBytes bytes;
    // (No co_await inside ?: below: GCC 12 miscompiles temporaries there.)
    for (;;) {
        // The first read_some tells a clean end between frames (0 bytes) apart from a header cut
        // short, which read_exact reports as an error.
        auto first = co_await inner_->read_some(bytes);
        if (!first) {
            terminate(first.error().context("yamux read failed"), std::nullopt);
            break;
        }
        if (*first == 0) {
            terminate(Error("connection closed by peer", make_error_code(StreamError::closed)), std::nullopt);
            break;
        }
        auto rest = co_await read_exact(*inner_, std::span(bytes).subspan(*first));
        if (!rest) {
            terminate(rest.error().context("yamux read failed"), std::nullopt);
            break;
        }
        auto header = decode_header(std::span<const std::uint8_t, kHeaderSize>(bytes));
        if (!header) {
            // A malformed header is answered with a protocol_error go-away.
            terminate(header.error().context("yamux protocol error"), GoAwayCode::protocol_error);
            break;
        }
        auto handled = co_await dispatch(*header);
        if (!handled) {
            if (is_protocol_error(handled.error())) {
                terminate(handled.error().context("yamux protocol error"), GoAwayCode::protocol_error);
            } else {
                terminate(handled.error().context("yamux read failed"), std::nullopt);
            }
            break;
        }
        // After a write timeout or shutdown reset the inner stream, reading stops.
        if (inner_aborted_) break;
    }
}

asio::awaitable<Result<void>> SessionCore::dispatch(const FrameHeader& header) {
    switch (header.type) {
        case FrameType::data: co_return co_await on_data(header);
        case FrameType::window_update: co_return co_await on_window_update(header);
        case FrameType::ping: co_return co_await on_ping(header);
        case FrameType::go_away:
            // A peer's go-away ends the session without one of ours; its length field is the code
            // shown.
            terminate(Error("peer went away (code " + std::to_string(header.length) + ")",
                            make_error_code(StreamError::closed)),
                      std::nullopt);
            co_return Result<void>{};
    }
    // A type outside the enum's cases is a protocol error and ends the session.
    co_return protocol_error("unknown yamux frame type");
}

asio::awaitable<Result<std::shared_ptr<StreamState>>> SessionCore::stream_for(const FrameHeader& header) {
    if (header.stream_id == 0) co_return protocol_error("stream frame on the session id 0");
    // Without SYN an unknown id gives nullptr: frames for a stream we already closed may still
    // arrive.
    if (!header.has(flag::kSyn)) {
        auto found = streams_.find(header.stream_id);
        co_return found == streams_.end() ? nullptr : found->second;
    }
    // A SYN after the end is ignored.
    if (closed_) co_return std::shared_ptr<StreamState>{};
    if (!is_remote_id(header.stream_id)) co_return protocol_error("peer opened a stream with one of our ids");
    if (streams_.contains(header.stream_id)) co_return protocol_error("SYN for a stream that is already open");
    // Opened and reset in one frame: nothing to keep, and nothing to answer.
    if (header.has(flag::kRst)) co_return std::shared_ptr<StreamState>{};
    const bool window_fits = inbound_window_fits();
    // A full table (leftovers included), a full accept backlog or an exhausted inbound window
    // budget each refuses the stream.
    if (!stream_slots_left() || inbound_queue_.size() >= config_.max_accept_backlog || !window_fits) {
        if (!window_fits && !budget_refusal_logged_) {
            budget_refusal_logged_ = true;
            log::debug(log::target::kYamux, "peer's streams hold {} bytes of receive window; refusing its new streams while they do",
                       inbound_window_total_);
        }
        // Refuse this stream only; the session goes on.
        co_await refuse(header.stream_id);
        co_return std::shared_ptr<StreamState>{};
    }
    auto state = create_stream(header.stream_id, false);
    // Marks the stream queued, so a reset before accept can drop it from the queue.
    state->in_backlog = true;
    inbound_queue_.push_back(state);
    inbound_.notify_all();
    if (accept_waker_) {
        auto waker = std::move(*accept_waker_);
        accept_waker_.reset();
        waker.wake();
    }
    co_return state;
}

bool SessionCore::stream_slots_left() const {
    // Example: max_streams 10 with 7 streams, 2 queued leftovers and 1 in flight gives 10, which
    // is not below 10, so the SYN is refused.
    return streams_.size() + leftovers_queued_ + leftovers_in_flight_ < config_.max_streams;
}

bool SessionCore::inbound_window_fits() const {
    return inbound_window_total_ + kDefaultWindow <= config_.max_inbound_window_bytes;
}

asio::awaitable<void> SessionCore::refuse(std::uint32_t id) {
    // The reader waits here, so no further frames are read while the peer-requested frames fill
    // their quota.
    co_await wait_for_control_room();
    // The session may have ended during the wait.
    if (sealed_) co_return;
    append_header({FrameType::window_update, flag::kRst, id, 0});
    ++control_frames_;
}

void SessionCore::drop_from_backlog(StreamState& stream) {
    // Newest first: a stream reset right after its SYN sits at the back.
    for (auto it = inbound_queue_.rbegin(); it != inbound_queue_.rend(); ++it) {
        if (it->get() == &stream) {
            // std::next(it).base() turns the reverse iterator into a forward one at the same
            // element.
            inbound_queue_.erase(std::next(it).base());
            break;
        }
    }
    stream.in_backlog = false;
}

void SessionCore::apply_ack(StreamState& stream, const FrameHeader& header) {
    // Only the first ACK on an outbound stream counts, and it wakes a waiting open().
    if (!header.has(flag::kAck) || !stream.outbound || stream.acknowledged) return;
    stream.acknowledged = true;
    --unacked_outbound_;
    ack_backlog_.notify_all();
}

void SessionCore::apply_fin_rst(StreamState& stream, const FrameHeader& header) {
    if (header.has(flag::kRst)) {
        stream.reset = true;
        // After the peer's FIN the data is complete and stays readable.
        if (!stream.remote_fin) stream.buffer.clear();
        unregister(stream);
        // Not accepted yet and nothing left to read: nobody will ever want it.
        if (stream.in_backlog && !stream.remote_fin) drop_from_backlog(stream);
        stream.readable.notify_all();
        stream.writable.notify_all();
        return;
    }
    if (header.has(flag::kFin) && !stream.remote_fin) {
        stream.remote_fin = true;
        stream.readable.notify_all();
        // With both halves finished the stream leaves the table.
        if (stream.local_fin) unregister(stream);
    }
}

asio::awaitable<Result<void>> SessionCore::discard(std::uint32_t length) {
    // A stream we closed may still have frames in flight, but never more than a window.
    if (length > config_.max_stream_receive_window) co_return protocol_error("data frame for an unknown stream larger than any window");
    while (length > 0) {
        // Read in scratch-sized pieces to keep the byte stream in step: 40 KiB arrives as 16, 16
        // and 8 KiB.
        std::size_t n = std::min<std::size_t>(length, scratch_.size());
        auto r = co_await read_exact(*inner_, std::span(scratch_).first(n));
        if (!r) co_return r;
        length -= static_cast<std::uint32_t>(n);
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SessionCore::on_data(const FrameHeader& header) {
    auto found = co_await stream_for(header);
    if (!found) co_return found.error();
    std::shared_ptr<StreamState> stream = std::move(*found);
    // The payload of an unknown or refused stream is read and thrown away.
    if (!stream) co_return co_await discard(header.length);

    apply_ack(*stream, header);
    // Checked before reading the payload so a frame over the credit ends the session.
    if (header.length > stream->receive_credit) co_return protocol_error("data frame larger than the receive window left");
    stream->receive_credit -= header.length;
    // Credit used to zero lets grow_window() enlarge the next update.
    if (stream->receive_credit == 0 && header.length > 0) stream->credit_used_up = true;
    if (header.length > 0) {
        // The payload must still be read off the wire, but nobody will read it.
        if (stream->remote_fin || stream->reset || !stream->registered) {
            auto r = co_await discard(header.length);
            if (!r) co_return r;
        } else {
            // The limit keeps the buffer's growth within this stream's window.
            auto room = stream->buffer.prepare(header.length, stream->receive_window);
            auto r = co_await read_exact(*inner_, room);
            if (!r) {
                // The fill is abandoned so the buffer is not left mid-fill.
                stream->buffer.abandon();
                co_return r;
            }
            stream->buffer.commit(header.length);
            // The owner may have reset the stream while the payload came in.
            if (stream->reset) stream->buffer.clear();
            stream->readable.notify_all();
        }
    }
    // Flags apply after the payload, so data in a frame carrying FIN is kept.
    apply_fin_rst(*stream, header);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SessionCore::on_window_update(const FrameHeader& header) {
    auto found = co_await stream_for(header);
    if (!found) co_return found.error();
    std::shared_ptr<StreamState> stream = std::move(*found);
    if (!stream) co_return Result<void>{};

    apply_ack(*stream, header);
    // Summed in 64 bits so an overflowing grant is caught.
    if (std::uint64_t{stream->send_credit} + header.length > std::numeric_limits<std::uint32_t>::max()) {
        co_return protocol_error("window update overflows the send window");
    }
    stream->send_credit += header.length;
    // A zero-length update (a pure ACK or flag frame) adds no credit and wakes no writer.
    if (header.length > 0) stream->writable.notify_all();
    apply_fin_rst(*stream, header);
    co_return Result<void>{};
}

asio::awaitable<Result<void>> SessionCore::on_ping(const FrameHeader& header) {
    // Answer a ping with the same opaque value; a ping ACK answers one of ours,
    // and we send none.
    if (!header.has(flag::kSyn) || closed_) co_return Result<void>{};
    co_await wait_for_control_room();
    if (sealed_) co_return Result<void>{};
    // The opaque value comes back unchanged in the length field.
    append_header({FrameType::ping, flag::kAck, 0, header.length});
    ++control_frames_;
    co_return Result<void>{};
}

}  // namespace p2p::yamux
