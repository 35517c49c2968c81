// Parked operations: completion, the FIFO queue and deferred resumption.
#include "p2p/runtime/park.hpp"

#include <algorithm>

namespace p2p::rt::detail {

void Parked::complete(boost::system::error_code ec) && {
    // The tracked executor's work claim ends when this returns, by which time the posted handler
    // counts as work on the context.
    asio::any_io_executor ex = std::move(work_);
    asio::post(ex, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
}

std::optional<Parked> ParkQueue::remove(std::uint64_t id) {
    // Returns nullopt when a grant already popped the entry, so a late cancel does nothing.
    auto it = std::find_if(items_.begin(), items_.end(), [id](const Parked& p) { return p.id() == id; });
    if (it == items_.end()) return std::nullopt;
    std::optional<Parked> found(std::move(*it));
    items_.erase(it);
    return found;
}

void Resumptions::run() {
    // Only posts handlers to their own executors; wakes follow once every completion is posted.
    for (auto& p : parked_) std::move(p).complete({});
    for (auto& p : aborted_) std::move(p).complete(asio::error::operation_aborted);
    for (auto& w : wakers_) w.wake();
    parked_.clear();
    aborted_.clear();
    wakers_.clear();
}

void throw_aborted() {
    throw boost::system::system_error(asio::error::operation_aborted);
}

}  // namespace p2p::rt::detail
