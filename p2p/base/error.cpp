/*
 * Builds error chains: context makes a new error whose shared cause is the old one, and root_cause
 * and describe walk that chain from outer to inner.
 */
#include "p2p/base/error.hpp"

namespace p2p {

Error Error::context(std::string text) const& {
    Error outer(std::move(text));
    outer.cause_ = std::make_shared<const Error>(*this);
    return outer;
}

// Moves the wrapped error into its node instead of copying it.
Error Error::context(std::string text) && {
    Error outer(std::move(text));
    outer.cause_ = std::make_shared<const Error>(std::move(*this));
    return outer;
}

const Error& Error::root_cause() const noexcept {
    const Error* e = this;
    while (e->cause_) e = e->cause_.get();
    return *e;
}

std::string Error::describe() const {
    std::string out = message_;
    for (const Error* e = cause_.get(); e; e = e->cause_.get()) {
        out += ": ";
        out += e->message_;
    }
    return out;
}

}  // namespace p2p
