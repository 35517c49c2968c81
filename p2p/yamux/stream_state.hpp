// The state of one Yamux stream, shared by the session (which routes frames to it)
// and the Stream handle (which reads and writes it). Lives on the session's strand.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <cstdint>

#include "p2p/runtime/signal.hpp"
#include "p2p/yamux/frame.hpp"
#include "p2p/yamux/receive_buffer.hpp"

namespace p2p::yamux {

struct StreamState {
    StreamState(std::uint32_t id, bool outbound, std::uint32_t receive_window,
                const boost::asio::any_io_executor& executor)
        : id(id),
          outbound(outbound),
          receive_window(receive_window),
          receive_credit(receive_window),
          ack_pending(!outbound),
          readable(executor),
          writable(executor) {}

    std::uint32_t id;
    bool outbound;

    // Receiving. receive_window = receive_credit + buffered + unannounced at all times.
    ReceiveBuffer buffer;
    std::uint32_t receive_window;
    std::uint32_t receive_credit;    // bytes the peer may still send
    std::uint32_t unannounced = 0;   // read by the owner, not yet granted back
    bool credit_used_up = false;     // the peer sent all it could since our last update
    bool remote_fin = false;

    // Sending. Both sides start from the protocol's default window.
    std::uint32_t send_credit = kDefaultWindow;
    bool local_fin = false;
    bool ack_pending;            // inbound: our first frame carries ACK
    bool acknowledged = false;   // outbound: the peer sent ACK
    std::uint32_t extra_credit_on_ack = 0;  // inbound: window above the default, granted with ACK

    bool reset = false;          // RST sent or received: writes fail, and reads unless the peer's FIN came first
    bool local_reset = false;    // we reset it: every later operation fails
    bool registered = true;      // in the session's table (counts towards max_streams)
    // Inbound, out of the table: bytes still buffered and counted in the peer's window budget.
    std::uint32_t closed_charge = 0;
    bool in_backlog = false;     // inbound, waiting for accept()
    bool session_gone = false;   // the session ended before this stream did

    // Our window update still queued (not yet being written): later credit is
    // added to it rather than queued as another frame. `update_batch` names the
    // session's outgoing batch it sits in, `update_at` its offset there.
    std::uint64_t update_batch = 0;
    std::size_t update_at = 0;

    rt::Signal readable;  // data, FIN, RST or the session's end
    rt::Signal writable;  // send credit, RST or the session's end
};

}  // namespace p2p::yamux
