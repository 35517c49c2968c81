// Wake-up handles for poll-style code (Waker) and a one-permit async event (Notify)
// that lets a coroutine sleep until some poll-side code has something for it.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <utility>

namespace p2p::rt {

// A cheap, copyable handle that asks its owner to poll again. wake() is
// thread-safe and may be called any number of times; a default Waker does nothing.
class Waker {
public:
    // What a Waker calls. Implementations must be thread-safe and must not throw.
    struct Target {
        virtual ~Target() = default;
        virtual void wake() noexcept = 0;
    };

    Waker() = default;
    explicit Waker(std::shared_ptr<Target> target) noexcept : target_(std::move(target)) {}

    // A Waker that runs `fn` (copied into one shared allocation).
    template <class Fn>
    static Waker from_function(Fn fn) {
        struct FunctionTarget final : Target {
            explicit FunctionTarget(Fn f) : fn(std::move(f)) {}
            void wake() noexcept override { fn(); }
            Fn fn;
        };
        return Waker(std::make_shared<FunctionTarget>(std::move(fn)));
    }

    void wake() const noexcept {
        if (target_) target_->wake();
    }
    // True when both wake the same target (two no-op wakers are the same).
    bool same_as(const Waker& other) const noexcept { return target_ == other.target_; }
    bool is_noop() const noexcept { return target_ == nullptr; }

private:
    std::shared_ptr<Target> target_;
};

namespace detail {
class NotifyState;
}

// An event for a waiting coroutine with a stored permit: notify() wakes the
// first waiter, or, when nobody waits, lets the next wait() return at once.
// Permits do not add up: many notify() calls before a wait() give one permit.
class Notify {
public:
    Notify();
    ~Notify();  // a coroutine still waiting is resumed with operation_aborted
    Notify(Notify&&) noexcept = default;
    Notify& operator=(Notify&&) noexcept;
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    // Thread-safe; never resumes the waiter inline (it is posted to its executor).
    void notify() const;

    // Completes once a permit is there. Supports per-operation cancellation
    // (throws operation_aborted then); a permit taken by a wait that turned
    // out to be cancelled is put back.
    boost::asio::awaitable<void> wait();

    // A Waker whose wake() calls notify(). Every call gives the same target.
    Waker waker() const;

private:
    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace p2p::rt
