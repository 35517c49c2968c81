// Error values: a message, an optional error code, and the cause it wraps.
// Set-up steps and codecs return these instead of throwing; a context text is
// put around a cause with `context`, and the cause stays reachable.
#pragma once

#include <memory>
#include <string>
#include <system_error>

namespace p2p {

class Error {
public:
    Error() = default;
    explicit Error(std::string message, std::error_code code = {})
        : message_(std::move(message)), code_(code) {}
    explicit Error(std::error_code code) : message_(code.message()), code_(code) {}

    // A new error whose message is `text` and whose cause is this error.
    [[nodiscard]] Error context(std::string text) const&;
    [[nodiscard]] Error context(std::string text) &&;

    const std::string& message() const noexcept { return message_; }
    std::error_code code() const noexcept { return code_; }
    const Error* cause() const noexcept { return cause_.get(); }
    // The innermost cause (this error when it wraps nothing).
    const Error& root_cause() const noexcept;

    // "context: cause: cause ..." on one line.
    std::string describe() const;

private:
    std::string message_;
    std::error_code code_;
    std::shared_ptr<const Error> cause_;
};

}  // namespace p2p
