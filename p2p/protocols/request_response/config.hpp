// Settings of the request-response engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

namespace p2p::request_response {

// Which directions a protocol is used in: accepted on inbound streams, proposed
// for our requests, or both.
enum class ProtocolSupport { inbound, outbound, full };

struct ProtocolEntry {
    std::string name;
    ProtocolSupport support = ProtocolSupport::full;
};

struct Config {
    // Default 10 s: an outbound request must be answered within it, counted from
    // when it leaves the wait queue (opening the stream included); an inbound one
    // must be read and answered within it.
    std::chrono::milliseconds request_timeout = std::chrono::seconds(10);
    // Default 100: request-response streams open at once on one connection. A
    // further inbound stream is dropped, a further request waits for a free one.
    std::size_t max_concurrent_streams = 100;
    // Default 64: our requests in flight at once on one connection; below the
    // muxer's and a peer's usual stream limits, so a burst waits here instead of
    // being refused by the other side.
    std::size_t max_concurrent_outbound_streams = 64;
    // Default 1,024: requests waiting for a stream on one connection; a further
    // request fails at once, so a peer that stops answering cannot grow our memory.
    std::size_t max_queued_requests = 1024;
    // Default 100: peers whose addresses are remembered for dials, least recently
    // used dropped first.
    std::size_t address_cache_size = 100;
    // Default 32: addresses kept per remembered peer.
    std::size_t max_addresses_per_peer = 32;
};

}  // namespace p2p::request_response
