// Why one request-response exchange failed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/base/error.hpp"

namespace p2p::request_response {

// Identifies one exchange, inbound or outbound; unique within one behaviour.
using RequestId = std::uint64_t;

enum class FailureKind {
    dial_failure,           // the peer could not be reached
    timeout,                // not done within the request timeout
    connection_closed,      // the connection went away first
    unsupported_protocols,  // the remote accepts none of our protocols
    response_omission,      // the owner dropped the response channel without answering
    io,                     // the stream or the codec failed (the error says how)
    queue_full,             // too many requests already wait for a stream on that connection
};

std::string_view failure_kind_name(FailureKind kind);

struct ExchangeError {
    FailureKind kind = FailureKind::io;
    Error error;

    // "<kind>: <error>" on one line.
    std::string describe() const;
};

}  // namespace p2p::request_response
