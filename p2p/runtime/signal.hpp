// A wake-all event for coroutines on one strand: waiters re-check their condition
// after every wake, like a condition variable without a lock. A timer that never
// expires carries the waiters; cancelling it wakes them all.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstddef>

namespace p2p::rt {

class Signal {
public:
    explicit Signal(const boost::asio::any_io_executor& executor)
        : timer_(executor, boost::asio::steady_timer::time_point::max()) {}

    // Returns after the next notify_all() (or when the wait is cancelled).
    boost::asio::awaitable<void> wait() {
        ++waiters_;
        co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
        --waiters_;
    }

    void notify_all() {
        if (waiters_ > 0) timer_.cancel();
    }

    bool has_waiters() const { return waiters_ > 0; }

private:
    boost::asio::steady_timer timer_;
    std::size_t waiters_ = 0;
};

}  // namespace p2p::rt
