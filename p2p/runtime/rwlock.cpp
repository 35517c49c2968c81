// RwLock: reader count, writer flag and one FIFO of waiters; a release hands
// the lock straight to the waiters at the front of the line.
#include "p2p/runtime/rwlock.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>

#include "p2p/runtime/park.hpp"

namespace p2p::rt {
namespace detail {

enum : int { want_read = 0, want_write = 1 };

class RwLockState {
public:
    std::mutex mutex;

    std::uint64_t next_id() noexcept { return ids_.fetch_add(1, std::memory_order_relaxed); }

    bool try_read() {
        std::lock_guard lock(mutex);
        return admit_read() == nullptr;
    }
    bool try_write() {
        std::lock_guard lock(mutex);
        return admit_write() == nullptr;
    }

    // Under `mutex`: take the lock now, or name the line to wait in.
    ParkQueue* admit_read() {
        if (writer_ || !waiters_.empty()) return &waiters_;
        ++readers_;
        return nullptr;
    }
    ParkQueue* admit_write() {
        if (writer_ || readers_ > 0 || !waiters_.empty()) return &waiters_;
        writer_ = true;
        return nullptr;
    }

    void release_read() {
        Resumptions later;
        std::lock_guard lock(mutex);
        --readers_;
        grant(later);
    }
    void release_write() {
        Resumptions later;
        std::lock_guard lock(mutex);
        writer_ = false;
        grant(later);
    }

    void cancel(std::uint64_t id) {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (auto p = waiters_.remove(id)) {
            later.abort(std::move(*p));
            // A writer that left the front may have been holding readers back.
            grant(later);
        }
    }

private:
    // Hands the lock to the front of the line: one writer, or every reader
    // up to the next writer.
    void grant(Resumptions& later) {
        while (!waiters_.empty() && !writer_) {
            if (waiters_.front().tag() == want_write) {
                if (readers_ > 0) return;
                writer_ = true;
            } else {
                ++readers_;
            }
            later.resume(waiters_.pop());
        }
    }

    std::atomic<std::uint64_t> ids_{1};
    std::size_t readers_ = 0;
    bool writer_ = false;
    ParkQueue waiters_;
};

}  // namespace detail

RwLock::ReadGuard& RwLock::ReadGuard::operator=(ReadGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RwLock::ReadGuard::unlock() {
    if (auto s = std::exchange(state_, nullptr)) s->release_read();
}

RwLock::WriteGuard& RwLock::WriteGuard::operator=(WriteGuard&& other) noexcept {
    if (this != &other) {
        unlock();
        state_ = std::move(other.state_);
    }
    return *this;
}

void RwLock::WriteGuard::unlock() {
    if (auto s = std::exchange(state_, nullptr)) s->release_write();
}

RwLock::RwLock() : state_(std::make_shared<detail::RwLockState>()) {}

boost::asio::awaitable<RwLock::ReadGuard> RwLock::read() const {
    namespace asio = boost::asio;
    auto state = state_;
    if (!state->try_read()) {
        co_await detail::async_park(
            state, detail::want_read, [](detail::RwLockState& s) { return s.admit_read(); }, asio::use_awaitable);
    }
    ReadGuard guard(state);
    // Granted, but the caller stopped waiting: the guard releases it here.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        detail::throw_aborted();
    co_return guard;
}

boost::asio::awaitable<RwLock::WriteGuard> RwLock::write() const {
    namespace asio = boost::asio;
    auto state = state_;
    if (!state->try_write()) {
        co_await detail::async_park(
            state, detail::want_write, [](detail::RwLockState& s) { return s.admit_write(); }, asio::use_awaitable);
    }
    WriteGuard guard(state);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
        detail::throw_aborted();
    co_return guard;
}

std::optional<RwLock::ReadGuard> RwLock::try_read() const {
    if (state_->try_read()) return ReadGuard(state_);
    return std::nullopt;
}

std::optional<RwLock::WriteGuard> RwLock::try_write() const {
    if (state_->try_write()) return WriteGuard(state_);
    return std::nullopt;
}

}  // namespace p2p::rt
