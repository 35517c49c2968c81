// Names of exchange failures, for logs and tests.
#include "p2p/protocols/request_response/exchange_error.hpp"

namespace p2p::request_response {

// One fixed name per FailureKind. "unknown" is returned after the switch for a value outside the
// enumerators, such as one produced by a cast.
std::string_view failure_kind_name(FailureKind kind) {
    switch (kind) {
        case FailureKind::dial_failure: return "dial failure";
        case FailureKind::timeout: return "timeout";
        case FailureKind::connection_closed: return "connection closed";
        case FailureKind::unsupported_protocols: return "unsupported protocols";
        case FailureKind::response_omission: return "response omission";
        case FailureKind::io: return "io";
        case FailureKind::queue_full: return "queue full";
    }
    return "unknown";
}

// The cause is appended only when it describes something; a timeout with "request timed out" gives
// "timeout: request timed out", and one with an empty cause gives just "timeout".
std::string ExchangeError::describe() const {
    std::string out(failure_kind_name(kind));
    std::string cause = error.describe();
    if (!cause.empty()) out += ": " + cause;
    return out;
}

}  // namespace p2p::request_response
