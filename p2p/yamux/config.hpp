// Settings of one Yamux session.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "p2p/yamux/frame.hpp"

namespace p2p::yamux {

struct YamuxConfig {
    // 512: streams open at once on one connection, both directions together; a peer
    // opening one more has it refused with RST, and our open_stream fails.
    std::size_t max_streams = 512;
    // 256 KiB: receive window granted to each stream (the protocol's default; more is
    // offered on the SYN/ACK frame when set higher).
    std::uint32_t initial_window = kDefaultWindow;
    // 1 GiB: the sum of all stream receive windows of one connection, which bounds
    // how far windows grow (a new stream always gets the default window).
    std::size_t max_connection_receive_window = std::size_t{1} << 30;
    // 1 GiB: the sum of the receive windows (initial and grown) of the streams the
    // peer opened, which bounds what it may make us buffer; a peer's SYN whose window
    // does not fit is refused with RST. Our own streams never count here. The default
    // never refuses: max_streams default windows take an eighth of it.
    std::size_t max_inbound_window_bytes = std::size_t{1} << 30;
    // 16 MiB: how far one stream's receive window may grow. It starts at
    // initial_window and doubles whenever the peer used it all up while our reader
    // kept pace, so a fast stream is not held back by the round trip of its
    // window updates; a reader that falls behind never grows it.
    std::size_t max_stream_receive_window = std::size_t{16} << 20;
    // 16 KiB: outgoing data is cut into data frames of at most this size, so that
    // streams interleave fairly and one frame never holds the connection long.
    std::size_t split_send_size = 16 * 1024;
    // 256 KiB: outgoing bytes queued for the connection before writers wait; one more
    // batch of this size may be in the inner write at the same time.
    std::size_t max_buffered_bytes = 256 * 1024;
    // 1024: outgoing frames queued before writers wait (bounds many tiny frames).
    std::size_t max_buffered_frames = 1024;
    // 64: answers the peer asks for (ping ACKs, refusals of excess streams) queued
    // before we stop reading from the peer until they are written.
    std::size_t max_pending_control_frames = 64;
    // 256: our streams the peer has not acknowledged yet before open_stream waits
    // (the libp2p yamux "ACK backlog").
    std::size_t max_ack_backlog = 256;
    // 256 (go-yamux's accept backlog): inbound streams waiting for accept(); the
    // peer's next SYN is refused with RST. A stream the peer resets before we
    // accept it leaves the queue at once, unless its data was complete (FIN) first.
    std::size_t max_accept_backlog = 256;
    // 10 s (go-yamux's connection write time-out): the longest one write to the
    // connection (a batch of queued frames, or closing our half) may take before
    // the connection is aborted, so that a peer that stops reading cannot hold it,
    // and close() always ends. A batch is about max_buffered_bytes, so a peer that
    // reads trips it only below ~27 KB/s.
    std::chrono::milliseconds write_timeout = std::chrono::seconds(10);
};

}  // namespace p2p::yamux
