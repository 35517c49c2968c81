// Settings of the swarm and its connections.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "p2p/transport/dns_resolver.hpp"

namespace p2p::swarm {

struct SwarmConfig {
    // A connection with no stream open and no handler keeping it alive is closed
    // after this long. Zero closes it as soon as it is idle.
    std::chrono::milliseconds idle_connection_timeout{0};
    // Addresses of one peer dialled at the same time.
    std::size_t dial_concurrency_factor = 8;
    // Inbound streams of one connection negotiating their protocol at once;
    // further ones wait in the muxer.
    std::size_t max_negotiating_inbound_streams = 128;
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
};

}  // namespace p2p::swarm
