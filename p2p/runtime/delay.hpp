// Deadlines and periodic ticks for poll code: polling registers a waker that
// a steady_timer wakes when the time comes.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "p2p/runtime/waker.hpp"

namespace p2p::rt {

// Used by one owner at a time; safe to destroy or move while its timer is
// pending (the timer's callback only touches a small shared block).
class Delay {
public:
    using Clock = std::chrono::steady_clock;

    Delay(boost::asio::any_io_executor executor, Clock::duration after);

    // True once the deadline has passed; otherwise `waker` (replacing any
    // earlier one) is woken when it passes.
    bool poll(const Waker& waker);

    void reset(Clock::duration after) { reset_at(Clock::now() + after); }
    void reset_at(Clock::time_point deadline);

    Clock::time_point deadline() const noexcept { return deadline_; }
    bool is_elapsed() const { return Clock::now() >= deadline_; }

private:
    struct Shared {
        std::mutex mutex;
        Waker waker;
        std::uint64_t generation = 0;  // a timer armed for an older deadline must not wake
    };

    void arm();

    boost::asio::steady_timer timer_;
    Clock::time_point deadline_;
    std::shared_ptr<Shared> shared_;
    bool armed_ = false;
};

// A tick every `period`. The first tick comes after `first` (the period
// unless told otherwise); ticks missed while nobody polled are skipped,
// keeping the phase, rather than delivered in a burst.
class Interval {
public:
    using Clock = Delay::Clock;

    Interval(boost::asio::any_io_executor executor, Clock::duration period);
    Interval(boost::asio::any_io_executor executor, Clock::duration period, Clock::duration first);

    // True once per tick. Either way `waker` is woken at the next tick.
    bool poll_tick(const Waker& waker);

    Clock::duration period() const noexcept { return period_; }

private:
    Clock::duration period_;
    Delay delay_;
};

}  // namespace p2p::rt
