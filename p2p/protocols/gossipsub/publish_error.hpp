// Errors of publish and subscribe, as codes so that callers can tell them apart.
#pragma once

#include <system_error>

#include "p2p/base/error.hpp"

namespace p2p::gossipsub {

enum class PublishError {
    duplicate = 1,           // this message was seen already
    insufficient_peers,      // nobody to send it to
    message_too_large,       // encoded larger than the maximum transmit size
};

const std::error_category& publish_error_category();
inline std::error_code make_error_code(PublishError e) { return {static_cast<int>(e), publish_error_category()}; }
// The error value with the code's own text.
Error publish_error(PublishError e);

}  // namespace p2p::gossipsub

template <>
struct std::is_error_code_enum<p2p::gossipsub::PublishError> : std::true_type {};
