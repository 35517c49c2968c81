// A task's cooperative budget: after this many items taken without sleeping,
// the task hands its worker thread back once, so one busy task cannot hold a
// thread of the pool for ever.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

namespace p2p::rt {

class CoopBudget {
public:
    // 128 items, the budget common run times give one task per turn.
    explicit CoopBudget(std::size_t units = 128) : units_(units), left_(units) {}

    bool exhausted() const noexcept { return left_ == 0; }
    void spend() noexcept {
        if (left_ > 0) --left_;
    }
    // A task that slept starts its next turn with the whole budget.
    void refill() noexcept { left_ = units_; }

    // Yields the thread when the budget is used up, then refills it.
    boost::asio::awaitable<void> yield_if_exhausted() {
        if (!exhausted()) co_return;
        auto executor = co_await boost::asio::this_coro::executor;
        co_await boost::asio::post(executor, boost::asio::use_awaitable);
        refill();
    }

private:
    std::size_t units_;
    std::size_t left_;
};

}  // namespace p2p::rt
