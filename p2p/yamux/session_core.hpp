// The machinery of one Yamux session: the stream table, the reader that dispatches
// incoming frames, and the bounded outgoing queue drained by one writer. Session and
// Stream are thin handles over it. Everything runs on the inner stream's executor.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/runtime/signal.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/yamux/config.hpp"
#include "p2p/yamux/frame.hpp"
#include "p2p/yamux/stream_state.hpp"

namespace p2p::yamux {

// The dialer is the client (odd stream ids), the listener the server (even ids).
enum class Role { client, server };

class SessionCore : public std::enable_shared_from_this<SessionCore> {
public:
    SessionCore(ByteStreamPtr inner, Role role, YamuxConfig config);

    // Spawns the reader and the writer.
    void start();

    boost::asio::awaitable<Result<std::shared_ptr<StreamState>>> open();
    // The next inbound stream, nullptr when none is waiting.
    std::shared_ptr<StreamState> take_inbound();
    void set_accept_waker(const rt::Waker& waker) { accept_waker_ = waker; }
    rt::Signal& inbound_signal() { return inbound_; }

    // Ends the session: streams fail, the go-away (if any) is written after what is
    // queued (a protocol error drops the queue first), then our half is closed.
    void terminate(Error reason, std::optional<GoAwayCode> go_away);
    // The owner let go: end at once and abort the inner stream.
    void shutdown();
    boost::asio::awaitable<void> wait_writer_done();
    // A write to the peer outlasted write_timeout and the connection was aborted.
    bool write_timed_out() const { return write_timed_out_; }

    bool closed() const { return closed_; }
    const Error& close_reason() const { return close_reason_; }
    std::size_t num_streams() const { return streams_.size(); }
    std::size_t accept_backlog() const { return inbound_queue_.size(); }
    std::size_t inbound_window_bytes() const { return inbound_window_total_; }
    std::size_t outgoing_high_water() const { return high_water_; }
    std::size_t outgoing_frames_high_water() const { return frames_high_water_; }
    std::size_t outgoing_bytes() const { return out_.size() + in_flight_.size(); }
    // Received bytes not yet read, over the streams the session still holds.
    std::size_t unread_bytes() const;
    const YamuxConfig& config() const { return config_; }
    boost::asio::any_io_executor executor() const { return executor_; }

    // Used by Stream.
    bool has_room() const;
    boost::asio::awaitable<void> wait_for_room() { return room_.wait(); }
    void send_data(StreamState& stream, std::span<const std::uint8_t> chunk);
    void send_flags(StreamState& stream, std::uint16_t flags, std::uint32_t delta = 0);
    // Queues the stream's last frame (FIN or RST) and takes it out of the table.
    void end_stream(StreamState& stream, std::uint16_t flags);
    void on_consumed(StreamState& stream, std::size_t n);
    void unregister(StreamState& stream);
    // Gives back the window budget a closed inbound stream held for bytes still
    // buffered, `n` of them read (or all, when the buffer is dropped).
    void release_closed_charge(StreamState& stream, std::size_t n = std::numeric_limits<std::size_t>::max());

private:
    boost::asio::awaitable<void> read_loop();
    boost::asio::awaitable<void> write_loop();
    boost::asio::awaitable<Result<void>> dispatch(const FrameHeader& header);
    boost::asio::awaitable<Result<void>> on_data(const FrameHeader& header);
    boost::asio::awaitable<Result<void>> on_window_update(const FrameHeader& header);
    boost::asio::awaitable<Result<void>> on_ping(const FrameHeader& header);
    // Finds the stream a frame addresses, creating it on SYN; nullptr when the frame
    // is for a stream we no longer know (or one we refused).
    boost::asio::awaitable<Result<std::shared_ptr<StreamState>>> stream_for(const FrameHeader& header);
    boost::asio::awaitable<Result<void>> discard(std::uint32_t length);
    boost::asio::awaitable<void> wait_for_control_room();
    // Answers a SYN we cannot take with RST (a peer-requested frame).
    boost::asio::awaitable<void> refuse(std::uint32_t id);
    bool stream_slots_left() const;
    bool inbound_window_fits() const;
    void drop_from_backlog(StreamState& stream);
    void apply_ack(StreamState& stream, const FrameHeader& header);
    // Extra window to grant with the next update (already added to the stream's).
    std::uint32_t grow_window(StreamState& stream);
    void apply_fin_rst(StreamState& stream, const FrameHeader& header);

    std::shared_ptr<StreamState> create_stream(std::uint32_t id, bool outbound);
    std::uint16_t take_ack(StreamState& stream);
    void append_header(const FrameHeader& header);
    void frame_appended();
    // Credit for the peer, added to the stream's update still queued if there is one.
    void send_window_update(StreamState& stream, std::uint32_t delta);
    void clear_outgoing();
    boost::asio::awaitable<Result<void>> timed_write(std::span<const std::uint8_t> bytes);
    boost::asio::awaitable<Result<void>> timed_close_write();
    void arm_write_deadline();
    void disarm_write_deadline() { ++write_generation_; write_deadline_.cancel(); }
    void on_write_timeout();
    void abort_inner();
    bool is_remote_id(std::uint32_t id) const;

    boost::asio::any_io_executor executor_;
    ByteStreamPtr inner_;
    Role role_;
    YamuxConfig config_;

    std::unordered_map<std::uint32_t, std::shared_ptr<StreamState>> streams_;
    std::deque<std::shared_ptr<StreamState>> inbound_queue_;
    std::uint64_t next_id_;
    std::size_t unacked_outbound_ = 0;
    std::size_t receive_window_total_ = 0;
    std::size_t inbound_window_total_ = 0;  // part of the above granted on the peer's streams
    bool budget_refusal_logged_ = false;

    // Outgoing frames in wire order; the writer swaps `out_` with `in_flight_` and
    // writes the whole batch at once, so no frame is allocated on its own.
    std::vector<std::uint8_t> out_;
    std::vector<std::uint8_t> in_flight_;
    std::size_t out_frames_ = 0;
    std::size_t in_flight_frames_ = 0;
    std::size_t control_frames_ = 0;  // peer-requested frames in `out_`
    // Frames of streams already out of the table (their RST or FIN, a window
    // update) still queued or being written: they hold their stream's slot, so
    // that a peer that never reads cannot have us queue one more RST for every
    // stream it opens.
    std::size_t leftovers_queued_ = 0;
    std::size_t leftovers_in_flight_ = 0;
    std::uint64_t out_batch_ = 1;     // names the batch `out_` holds (see StreamState::update_batch)
    std::size_t high_water_ = 0;
    std::size_t frames_high_water_ = 0;
    bool sealed_ = false;             // nothing more may be queued
    bool writer_done_ = false;
    bool inner_aborted_ = false;
    bool write_timed_out_ = false;
    std::uint64_t write_generation_ = 0;  // a deadline armed for an earlier write must not fire

    bool closed_ = false;
    Error close_reason_;

    rt::Signal writer_wake_;
    rt::Signal writer_finished_;
    rt::Signal room_;          // space in the outgoing queue
    rt::Signal control_room_;  // space for peer-requested frames
    rt::Signal inbound_;       // new inbound stream or the session's end
    rt::Signal ack_backlog_;   // an outbound stream was acknowledged or closed
    std::optional<rt::Waker> accept_waker_;
    boost::asio::steady_timer write_deadline_;

    std::array<std::uint8_t, 16 * 1024> scratch_{};
};

}  // namespace p2p::yamux
