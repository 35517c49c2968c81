// Non-template helpers of the request-response handler.
#include "p2p/protocols/request_response/handler.hpp"

namespace p2p::request_response::detail {

bool is_unsupported_protocols(const Error& error) {
    return error.describe().find("no protocol in common") != std::string::npos;
}

}  // namespace p2p::request_response::detail
