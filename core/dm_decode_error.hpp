// Why reading a direct-message record failed, as an error code that travels in a
// p2p::Error, and how the stream layer classifies such a failure.
#pragma once

#include <system_error>

#include "p2p/base/error.hpp"

namespace vorn {

enum class DmDecodeError {
    MissingField = 1,  // message "missing field `<key>`"
    DuplicateField,    // message "duplicate field `<key>`"
    EndOfInput,
    TypeMismatch,
    UnsupportedItem,
    OutOfRange,
    InvalidText,
    NestingTooDeep,
};

const std::error_category& dm_decode_category() noexcept;
std::error_code make_error_code(DmDecodeError e) noexcept;

// The failure kinds a request-response stream reports for one exchange.
enum class StreamFailureKind { Other, UnexpectedEof, Unsupported, InvalidData };

// Classifies a decode failure (looking through any context wrapped around it);
// an error that carries no decode code is Other.
StreamFailureKind stream_failure_kind(const p2p::Error& error);

}  // namespace vorn

template <>
struct std::is_error_code_enum<vorn::DmDecodeError> : std::true_type {};
