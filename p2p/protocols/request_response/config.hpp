// Settings of the request-response engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "p2p/base/result.hpp"
#include "p2p/protocols/request_response/codec.hpp"

namespace p2p::request_response {

// Which directions a protocol is used in: accepted on inbound streams, proposed
// for our requests, or both.
enum class ProtocolSupport { inbound, outbound, full };

struct ProtocolEntry {
    std::string name;
    ProtocolSupport support = ProtocolSupport::full;
};

template <Codec C>
struct Config {
    // No default: the protocols this engine speaks, in order of preference for
    // our requests.
    std::vector<ProtocolEntry> protocols;
    // The message format; copied into every stream's coroutine.
    C codec{};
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

namespace detail {
Result<void> validate_protocols(const std::vector<ProtocolEntry>& protocols);
}  // namespace detail

// Refuses an empty protocol list, names that do not begin with "/" or appear
// twice, a zero timeout, and zero for a stream limit or the address cache
// (no request could ever be sent, or no address kept).
template <Codec C>
Result<void> validate_config(const Config<C>& config) {
    if (auto valid = detail::validate_protocols(config.protocols); !valid) return valid;
    if (config.request_timeout.count() <= 0) return fail("the request timeout must not be zero");
    if (config.max_concurrent_streams == 0 || config.max_concurrent_outbound_streams == 0)
        return fail("the stream limits must not be zero");
    if (config.address_cache_size == 0 || config.max_addresses_per_peer == 0)
        return fail("the address cache must hold at least one peer and one address");
    return {};
}

}  // namespace p2p::request_response
