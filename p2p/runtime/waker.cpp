// Notify: one stored permit and a FIFO of parked waiters behind a mutex.
#include "p2p/runtime/waker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "p2p/runtime/park.hpp"

namespace p2p::rt {
namespace detail {

class NotifyState final : public Waker::Target {
public:
    std::mutex mutex;

    std::uint64_t next_id() noexcept { return ids_.fetch_add(1, std::memory_order_relaxed); }

    void wake() noexcept override { notify(); }

    void notify() {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (waiters_.empty())
            permit_ = true;
        else
            later.resume(waiters_.pop());
    }

    bool try_take_permit() {
        std::lock_guard lock(mutex);
        return std::exchange(permit_, false);
    }

    // Under `mutex`: takes the permit, or names the queue to wait in.
    ParkQueue* admit() { return std::exchange(permit_, false) ? nullptr : &waiters_; }

    void cancel(std::uint64_t id) {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (auto p = waiters_.remove(id)) later.abort(std::move(*p));
    }

    void abort_all() {
        Resumptions later;
        std::lock_guard lock(mutex);
        while (!waiters_.empty()) later.abort(waiters_.pop());
    }

private:
    std::atomic<std::uint64_t> ids_{1};
    bool permit_ = false;
    ParkQueue waiters_;
};

}  // namespace detail

Notify::Notify() : state_(std::make_shared<detail::NotifyState>()) {}

Notify::~Notify() {
    if (state_) state_->abort_all();
}

Notify& Notify::operator=(Notify&& other) noexcept {
    if (this != &other) {
        if (state_) state_->abort_all();
        state_ = std::move(other.state_);
    }
    return *this;
}

void Notify::notify() const {
    if (state_) state_->notify();
}

boost::asio::awaitable<void> Notify::wait() {
    namespace asio = boost::asio;
    auto state = state_;  // the Notify may move while this coroutine sleeps
    if (detail::can_be_cancelled(co_await asio::this_coro::cancellation_state))
        co_await asio::post(asio::use_awaitable);
    if (!state->try_take_permit()) {
        co_await detail::async_park(
            state, 0, [](detail::NotifyState& s) { return s.admit(); }, asio::use_awaitable);
    }
    if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
        // The caller stopped waiting (another branch won): the permit belongs to the next wait.
        state->notify();
        detail::throw_aborted();
    }
}

Waker Notify::waker() const { return Waker(std::shared_ptr<Waker::Target>(state_)); }

}  // namespace p2p::rt
