/*
 * Classifies accept errors and turns a run of resource failures into a doubling pause, capped at a
 * second.
 */
#include "p2p/swarm/accept_backoff.hpp"

#include <algorithm>
#include <cerrno>

namespace p2p::swarm {

bool is_resource_exhaustion(const std::error_code& error) {
    const auto condition = error.default_error_condition();
    // default_error_condition maps OS error codes to the generic category, where the errno values
    // below apply.
    if (condition.category() != std::generic_category()) return false;
    switch (condition.value()) {
        case EMFILE:
        case ENFILE:
        case ENOBUFS:
        case ENOMEM:
            return true;
        default:
            return false;
    }
}

std::optional<AcceptBackoff::Pause> AcceptBackoff::on_failure(const std::error_code& error) {
    if (!is_resource_exhaustion(error)) return std::nullopt;
    const bool started = next_.count() == 0;
    const auto delay = started ? kAcceptBackoffFirst : next_;
    // Delays within one episode: 100, 200, 400, 800, then 1000 ms for every later failure.
    next_ = std::min(delay * 2, kAcceptBackoffMax);
    return Pause{delay, started};
}

bool AcceptBackoff::on_success() {
    const bool ended = next_.count() != 0;
    next_ = std::chrono::milliseconds{0};
    return ended;
}

}  // namespace p2p::swarm
