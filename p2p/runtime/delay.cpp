// Delay and Interval on top of a steady_timer and a shared waker slot.
#include "p2p/runtime/delay.hpp"

#include <utility>

namespace p2p::rt {

Delay::Delay(boost::asio::any_io_executor executor, Clock::duration after)
    : timer_(std::move(executor)), deadline_(Clock::now() + after), shared_(std::make_shared<Shared>()) {}

bool Delay::poll(const Waker& waker) {
    if (Clock::now() >= deadline_) return true;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->waker = waker;
    }
    if (!armed_) arm();
    return false;
}

void Delay::reset_at(Clock::time_point deadline) {
    // Owners re-arm on every poll; cancelling a timer armed for the same time
    // would queue one aborted completion per poll for nothing, and a loop that
    // runs ready work one handler at a time would fall ever further behind.
    if (deadline == deadline_) return;
    deadline_ = deadline;
    if (!armed_) return;
    armed_ = false;
    timer_.cancel();
    std::lock_guard lock(shared_->mutex);
    ++shared_->generation;
}

void Delay::arm() {
    std::uint64_t generation;
    {
        std::lock_guard lock(shared_->mutex);
        generation = shared_->generation;
    }
    timer_.expires_at(deadline_);
    timer_.async_wait([shared = shared_, generation](const boost::system::error_code& ec) {
        if (ec) return;
        Waker waker;
        {
            std::lock_guard lock(shared->mutex);
            if (shared->generation != generation) return;
            waker = std::exchange(shared->waker, Waker());
        }
        waker.wake();
    });
    armed_ = true;
}

Interval::Interval(boost::asio::any_io_executor executor, Clock::duration period)
    : Interval(std::move(executor), period, period) {}

Interval::Interval(boost::asio::any_io_executor executor, Clock::duration period, Clock::duration first)
    : period_(period > Clock::duration::zero() ? period : Clock::duration(1)), delay_(std::move(executor), first) {}

bool Interval::poll_tick(const Waker& waker) {
    if (!delay_.poll(waker)) return false;
    auto now = Clock::now();
    auto next = delay_.deadline() + period_;
    if (next <= now) next += ((now - next) / period_ + 1) * period_;
    delay_.reset_at(next);
    delay_.poll(waker);
    return true;
}

}  // namespace p2p::rt
