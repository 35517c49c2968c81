// A Yamux session ("/yamux/1.0.0") over one secured connection: opens and accepts
// streams, answers pings, and ends with a go-away. The session and its streams run
// on the inner stream's executor (the connection's strand); call them only there.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>

#include "p2p/base/result.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/stream/byte_stream.hpp"
#include "p2p/yamux/config.hpp"
#include "p2p/yamux/session_core.hpp"
#include "p2p/yamux/stream.hpp"

namespace p2p::yamux {

class Session {
public:
    Session(ByteStreamPtr inner, Role role, YamuxConfig config = {});
    // Aborts what is still running (streams fail, the inner stream is reset);
    // call close() first for an orderly end.
    ~Session();
    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;

    // A new outbound stream; the SYN goes out at once. Waits while the peer has
    // not acknowledged max_ack_backlog of our streams or the outgoing queue is full.
    boost::asio::awaitable<Result<StreamPtr>> open_stream();

    // The next inbound stream, or nullopt after arranging for `waker` to be woken
    // when one arrives. An error means the session has ended.
    std::optional<Result<StreamPtr>> poll_accept(const rt::Waker& waker);
    boost::asio::awaitable<Result<StreamPtr>> accept();

    // Sends a go-away after what is queued, fails every stream, waits until the
    // writer has flushed and closed our half of the inner stream. A peer that
    // does not read for write_timeout has the inner stream aborted instead, and
    // close() fails with StreamError::timed_out.
    boost::asio::awaitable<Result<void>> close();

    bool is_closed() const { return core_->closed(); }
    // Why the session ended (meaningful once is_closed()).
    const Error& close_reason() const { return core_->close_reason(); }
    // Open streams in both directions, including inbound ones not yet accepted.
    std::size_t num_streams() const { return core_->num_streams(); }
    // Received bytes not yet read by the owners of its streams.
    std::size_t unread_bytes() const { return core_->unread_bytes(); }
    std::size_t outgoing_bytes() const { return core_->outgoing_bytes(); }
    // Inbound streams waiting for accept().
    std::size_t accept_backlog() const { return core_->accept_backlog(); }
    // Receive windows granted on the streams the peer opened: what it may make us buffer.
    std::size_t inbound_window_bytes() const { return core_->inbound_window_bytes(); }
    // The most bytes the outgoing queue (including the batch being written) held.
    std::size_t outgoing_high_water() const { return core_->outgoing_high_water(); }
    // The most frames it held.
    std::size_t outgoing_frames_high_water() const { return core_->outgoing_frames_high_water(); }
    boost::asio::any_io_executor get_executor() const { return core_->executor(); }

private:
    std::shared_ptr<SessionCore> core_;
};

}  // namespace p2p::yamux
