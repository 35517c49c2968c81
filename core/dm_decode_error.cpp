// Error category of the direct-message record reader.
#include "core/dm_decode_error.hpp"

#include <string>

namespace vorn {
namespace {

// Gives DmDecodeError values their category name and message texts. Standard error codes compare
// categories by object identity, so every code must come from the single instance that
// dm_decode_category returns.
class DmDecodeCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "vorn.dm_decode"; }

    std::string message(int value) const override {
        switch (static_cast<DmDecodeError>(value)) {
            case DmDecodeError::MissingField: return "missing field";
            case DmDecodeError::DuplicateField: return "duplicate field";
            case DmDecodeError::EndOfInput: return "unexpected end of input";
            case DmDecodeError::TypeMismatch: return "type mismatch";
            case DmDecodeError::UnsupportedItem: return "unsupported item";
            case DmDecodeError::OutOfRange: return "integer out of range";
            case DmDecodeError::InvalidText: return "text is not valid UTF-8";
            case DmDecodeError::NestingTooDeep: return "nesting too deep";
        }
        // Reached for an int that matches no enumerator, such as a code built by hand from some
        // other integer.
        return "unknown direct-message decode error";
    }
};

}  // namespace

const std::error_category& dm_decode_category() noexcept {
    // A function-local static is built once, thread-safely, and lives until program exit, so every
    // error_code made here refers to the same category object.
    static const DmDecodeCategory category;
    return category;
}

std::error_code make_error_code(DmDecodeError e) noexcept {
    return {static_cast<int>(e), dm_decode_category()};
}

StreamFailureKind stream_failure_kind(const p2p::Error& error) {
    // Walks from the outermost error down through each cause, so a decode code with context
    // wrapped around it is still found. The first error in this category decides the result.
    for (const p2p::Error* e = &error; e; e = e->cause()) {
        if (e->code().category() != dm_decode_category()) continue;
        switch (static_cast<DmDecodeError>(e->code().value())) {
            case DmDecodeError::MissingField:
            // A missing or duplicate field is reported as Other, not as invalid data.
            case DmDecodeError::DuplicateField: return StreamFailureKind::Other;
            case DmDecodeError::EndOfInput: return StreamFailureKind::UnexpectedEof;
            case DmDecodeError::UnsupportedItem: return StreamFailureKind::Unsupported;
            // TypeMismatch, OutOfRange, InvalidText, NestingTooDeep and any unnamed value all map
            // to InvalidData.
            default: return StreamFailureKind::InvalidData;
        }
    }
    return StreamFailureKind::Other;
}

}  // namespace vorn
