// An asynchronous read-write lock for coroutines, fair in arrival order: a
// waiting writer holds back readers that come after it. Locked<T> puts a value
// behind one.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace p2p::rt {

namespace detail {
class RwLockState;
}

class RwLock {
public:
    // Shared access; released on destruction, from any thread.
    class ReadGuard {
    public:
        ReadGuard() = default;
        ReadGuard(ReadGuard&&) noexcept = default;
        ReadGuard& operator=(ReadGuard&& other) noexcept;
        ~ReadGuard() { unlock(); }
        explicit operator bool() const noexcept { return state_ != nullptr; }
        void unlock();

    private:
        friend class RwLock;
        explicit ReadGuard(std::shared_ptr<detail::RwLockState> s) noexcept : state_(std::move(s)) {}
        std::shared_ptr<detail::RwLockState> state_;
    };

    // Exclusive access; released on destruction, from any thread.
    class WriteGuard {
    public:
        WriteGuard() = default;
        WriteGuard(WriteGuard&&) noexcept = default;
        WriteGuard& operator=(WriteGuard&& other) noexcept;
        ~WriteGuard() { unlock(); }
        explicit operator bool() const noexcept { return state_ != nullptr; }
        void unlock();

    private:
        friend class RwLock;
        explicit WriteGuard(std::shared_ptr<detail::RwLockState> s) noexcept : state_(std::move(s)) {}
        std::shared_ptr<detail::RwLockState> state_;
    };

    RwLock();
    RwLock(const RwLock&) = delete;
    RwLock& operator=(const RwLock&) = delete;

    // Both wait in line with earlier waiters. Cancellable (throws
    // operation_aborted); a cancelled acquisition holds nothing.
    boost::asio::awaitable<ReadGuard> read() const;
    boost::asio::awaitable<WriteGuard> write() const;

    // Succeed only when the lock is free for that use and nobody waits.
    std::optional<ReadGuard> try_read() const;
    std::optional<WriteGuard> try_write() const;

private:
    std::shared_ptr<detail::RwLockState> state_;
};

// A value that tasks share through a std::shared_ptr (see make_locked) and
// reach only through the guards of its lock. Guards must not outlive it.
template <class T>
class Locked {
public:
    class ReadGuard {
    public:
        const T& operator*() const noexcept { return *value_; }
        const T* operator->() const noexcept { return value_; }

    private:
        friend class Locked;
        ReadGuard(RwLock::ReadGuard g, const T* v) noexcept : guard_(std::move(g)), value_(v) {}
        RwLock::ReadGuard guard_;
        const T* value_;
    };

    class WriteGuard {
    public:
        T& operator*() const noexcept { return *value_; }
        T* operator->() const noexcept { return value_; }

    private:
        friend class Locked;
        WriteGuard(RwLock::WriteGuard g, T* v) noexcept : guard_(std::move(g)), value_(v) {}
        RwLock::WriteGuard guard_;
        T* value_;
    };

    template <class... Args>
    explicit Locked(Args&&... args) : value_(std::forward<Args>(args)...) {}
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

    boost::asio::awaitable<ReadGuard> read() const { co_return ReadGuard(co_await lock_.read(), &value_); }
    boost::asio::awaitable<WriteGuard> write() { co_return WriteGuard(co_await lock_.write(), &value_); }

    std::optional<ReadGuard> try_read() const {
        if (auto g = lock_.try_read()) return ReadGuard(std::move(*g), &value_);
        return std::nullopt;
    }
    std::optional<WriteGuard> try_write() {
        if (auto g = lock_.try_write()) return WriteGuard(std::move(*g), &value_);
        return std::nullopt;
    }

private:
    RwLock lock_;
    T value_;
};

template <class T, class... Args>
std::shared_ptr<Locked<T>> make_locked(Args&&... args) {
    return std::make_shared<Locked<T>>(std::forward<Args>(args)...);
}

}  // namespace p2p::rt
