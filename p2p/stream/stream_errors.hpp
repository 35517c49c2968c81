// Error codes shared by the stream layers.
#pragma once

#include <system_error>

namespace p2p {

enum class StreamError {
    unexpected_eof = 1,  // the stream ended inside a message
    reset,               // the stream was reset by either side
    closed,              // write after close_write, or the session is gone
    too_large,           // a message or frame beyond its limit
    protocol,            // the peer broke the protocol
};

const std::error_category& stream_category() noexcept;
inline std::error_code make_error_code(StreamError e) noexcept { return {static_cast<int>(e), stream_category()}; }

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::StreamError> : std::true_type {};
