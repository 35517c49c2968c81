// Error codes shared by the stream layers.
#pragma once

#include <string>
#include <system_error>

#include "p2p/base/error.hpp"

namespace p2p {

enum class StreamError {
    unexpected_eof = 1,  // the stream ended inside a message
    reset,               // the stream was reset by either side
    closed,              // write after close_write, or the session is gone
    too_large,           // a message or frame beyond its limit
    protocol,            // the peer broke the protocol
    unsupported,         // negotiation found no protocol both sides speak
    timed_out,           // an operation on the stream took longer than its bound
};

const std::error_category& stream_category() noexcept;
inline std::error_code make_error_code(StreamError e) noexcept { return {static_cast<int>(e), stream_category()}; }

// An error of kind `code` whose message is `text`: callers tell kinds apart by
// the code (`error.code() == StreamError::too_large`), never by the text.
inline Error stream_error(StreamError code, std::string text) { return Error(std::move(text), make_error_code(code)); }

}  // namespace p2p

template <>
struct std::is_error_code_enum<p2p::StreamError> : std::true_type {};
