// Non-template helpers of the request-response handler.
#include "p2p/protocols/request_response/handler.hpp"

#include "p2p/stream/stream_errors.hpp"

namespace p2p::request_response::detail {

bool is_unsupported_protocols(const Error& error) {
    return error.root_cause().code() == make_error_code(StreamError::unsupported);
}

}  // namespace p2p::request_response::detail
