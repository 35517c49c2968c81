// Settings of the swarm and its connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/multistream/config.hpp"
#include "p2p/transport/dns_resolver.hpp"

namespace p2p::swarm {

// Bounds on what peers that connect to us may hold. Our own dials never count
// against them, and no open connection is closed to make room: the newcomer is
// refused, its socket closed at once.
struct ConnectionLimits {
    // 64: inbound connections between accept and established (Noise handshake and
    // muxer negotiation); each holds a socket and key-exchange work, and an honest
    // peer is through in one round trip, so a flood of silent callers is what fills it.
    std::size_t max_pending_incoming = 64;
    // 256: established inbound connections; each keeps a muxer and its buffers
    // (some 60 KB while idle), so a crowd of peers costs at most ~16 MB.
    std::size_t max_established_incoming = 256;
    // 4: established connections with one peer (both directions) before its inbound
    // ones are refused: one serves it; simultaneous dials and a reconnect made before
    // the old connection is seen gone need a few more.
    std::size_t max_established_per_peer = 4;
    // 8: inbound connections (pending or established) from one IPv4 address, or one
    // IPv6 prefix below; go-libp2p's default, matching the addresses a peer dials at once.
    std::size_t max_incoming_per_address = 8;
    // 56: IPv6 callers are counted per prefix of this length, not per address: a
    // single host owns at least a /64 and an ISP customer a /56 (often a /48), so
    // per address it could pick a fresh one for every connection (go-libp2p
    // counts per /56 as well).
    std::uint8_t ipv6_prefix_length = 56;
    // true: loopback callers are programs on this machine (local nodes, tools), not
    // peers of the network; as in go-libp2p they are not counted per address.
    bool exempt_loopback = true;
};

struct SwarmConfig {
    // A connection with no stream open and no handler keeping it alive is closed
    // after this long. Zero closes it as soon as it is idle.
    std::chrono::milliseconds idle_connection_timeout{0};
    // Addresses of one peer dialled at the same time.
    std::size_t dial_concurrency_factor = 8;
    // Inbound streams of one connection negotiating their protocol at once;
    // further ones wait in the muxer.
    std::size_t max_negotiating_inbound_streams = 128;
    // 10 s: time a stream may take to agree on its protocol (both directions; for
    // ours it counts from the request, the muxer's open included). A late one is
    // reset and fails as timed out; the connection and its other streams go on.
    // rust-libp2p and go-libp2p use the same figure.
    std::chrono::milliseconds stream_negotiation_timeout{std::chrono::seconds(10)};
    // How every negotiation answers a dialer: of each stream, and of a new
    // connection's security and muxer.
    multistream::NegotiationConfig negotiation;
    // Commands buffered towards each connection's handler.
    std::size_t notify_handler_buffer_size = 32;
    // Events buffered from each connection towards the swarm.
    std::size_t per_connection_event_buffer_size = 7;
    // Time a dial or an inbound upgrade may take before it fails.
    std::chrono::milliseconds connection_setup_timeout{std::chrono::seconds(20)};
    // Resolves /dns, /dns4, /dns6 and /dnsaddr addresses before they are dialled;
    // each address found is then dialled like a given one. Without a resolver
    // such addresses fail to dial.
    std::optional<transport::DnsResolver> dns_resolver;
    // Where each new connection runs (its socket and every layer on it). Unset:
    // a strand of its own on the swarm's executor. A run time with lanes passes
    // its lane picker, so a connection never changes threads.
    std::function<boost::asio::any_io_executor()> connection_executor;
    ConnectionLimits limits;
};

}  // namespace p2p::swarm
