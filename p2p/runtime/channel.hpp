// Bounded multi-producer single-consumer channel for coroutines and poll code.
// Values buffered before the channel closes are always delivered before the
// receiver is told "closed"; a send waits for room, first come first served.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

#include "p2p/runtime/park.hpp"
#include "p2p/runtime/ring_buffer.hpp"
#include "p2p/runtime/waker.hpp"

namespace p2p::rt {

// Nothing is buffered now, but senders remain.
struct Empty {};
// Nothing is buffered and nothing more will come.
struct Closed {};

template <class T>
using TryReceive = std::variant<T, Empty, Closed>;

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

// The state shared by all ends. `reserved_` counts slots granted to parked
// senders that have not pushed yet, so room = limit - buffered - reserved.
template <class T>
class ChannelState {
public:
    enum class Push { pushed, full, closed };

    // A zero capacity would make every send wait for ever; it is taken as one.
    explicit ChannelState(std::size_t capacity) : buffer_(std::max<std::size_t>(capacity, 1)) {}

    std::mutex mutex;

    std::uint64_t next_id() noexcept { return ids_.fetch_add(1, std::memory_order_relaxed); }

    void add_sender() noexcept { senders_.fetch_add(1, std::memory_order_relaxed); }

    void drop_sender() {
        if (senders_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        Resumptions later;
        std::lock_guard lock(mutex);
        senders_gone_ = true;
        while (!receivers_parked_.empty()) later.resume(receivers_parked_.pop());
        later.wake(std::exchange(receive_waker_, Waker()));
    }

    bool receiver_closed() {
        std::lock_guard lock(mutex);
        return receiver_closed_;
    }

    // Moves out of `value` only when it returns pushed.
    Push try_push(T& value) {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (receiver_closed_) return Push::closed;
        if (!has_room() || !senders_parked_.empty()) return Push::full;
        push_locked(value, later);
        return Push::pushed;
    }

    // Under `mutex`, for a parking sender: goes on at once with a reserved
    // slot (or because the receiver is gone), else waits in line.
    ParkQueue* admit_sender() {
        if (receiver_closed_) return nullptr;
        if (has_room() && senders_parked_.empty()) {
            ++reserved_;
            return nullptr;
        }
        return &senders_parked_;
    }

    // After a sender's park completed: uses its reserved slot, unless the
    // receiver has gone meanwhile.
    bool push_reserved(T& value) {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (receiver_closed_) return false;
        --reserved_;
        push_locked(value, later);
        return true;
    }

    // A sender that was granted a slot but then cancelled passes it on.
    void give_back_reservation() {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (receiver_closed_) return;
        --reserved_;
        slot_freed(later);
    }

    bool poll_ready(const Waker& waker) {
        std::lock_guard lock(mutex);
        if (receiver_closed_ || (has_room() && senders_parked_.empty())) return true;
        bool known = std::any_of(ready_wakers_.begin(), ready_wakers_.end(),
                                 [&](const Waker& w) { return w.same_as(waker); });
        if (!known) ready_wakers_.push_back(waker);
        return false;
    }

    TryReceive<T> try_pop(const Waker* waker) {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (!buffer_.empty()) {
            TryReceive<T> result(std::in_place_index<0>, buffer_.pop());
            if (!receiver_closed_) slot_freed(later);
            return result;
        }
        if (senders_gone_ || receiver_closed_) return Closed{};
        if (waker) receive_waker_ = *waker;
        return Empty{};
    }

    // Under `mutex`, for a parking receive.
    ParkQueue* admit_receiver() {
        if (!buffer_.empty() || senders_gone_ || receiver_closed_) return nullptr;
        return &receivers_parked_;
    }

    void close_receiver() {
        Resumptions later;
        std::lock_guard lock(mutex);
        if (receiver_closed_) return;
        receiver_closed_ = true;
        while (!senders_parked_.empty()) later.resume(senders_parked_.pop());
        while (!receivers_parked_.empty()) later.resume(receivers_parked_.pop());
        for (auto& w : ready_wakers_) later.wake(std::move(w));
        ready_wakers_.clear();
    }

    // Hands the buffered values to the caller, to be destroyed outside the lock.
    RingBuffer<T> take_buffer() {
        std::lock_guard lock(mutex);
        RingBuffer<T> taken(buffer_.limit());
        std::swap(taken, buffer_);
        return taken;
    }

    void cancel(std::uint64_t id) {
        Resumptions later;
        std::lock_guard lock(mutex);
        // A parked sender holds no slot yet, so nothing needs passing on.
        if (auto p = senders_parked_.remove(id))
            later.abort(std::move(*p));
        else if (auto q = receivers_parked_.remove(id))
            later.abort(std::move(*q));
    }

private:
    bool has_room() const noexcept { return buffer_.size() + reserved_ < buffer_.limit(); }

    void push_locked(T& value, Resumptions& later) {
        buffer_.push(std::move(value));
        if (!receivers_parked_.empty()) later.resume(receivers_parked_.pop());
        later.wake(std::exchange(receive_waker_, Waker()));
    }

    // A slot became free: the longest-waiting parked sender gets it; only
    // when none waits are the polling senders told.
    void slot_freed(Resumptions& later) {
        if (!senders_parked_.empty()) {
            ++reserved_;
            later.resume(senders_parked_.pop());
            return;
        }
        for (auto& w : ready_wakers_) later.wake(std::move(w));
        ready_wakers_.clear();
    }

    std::atomic<std::uint64_t> ids_{1};
    std::atomic<std::size_t> senders_{1};
    RingBuffer<T> buffer_;
    std::size_t reserved_ = 0;
    bool receiver_closed_ = false;
    bool senders_gone_ = false;
    ParkQueue senders_parked_;
    ParkQueue receivers_parked_;
    boost::container::small_vector<Waker, 2> ready_wakers_;
    Waker receive_waker_;
};

}  // namespace detail

// A sending end. Copies are further senders; the channel closes for the
// receiver when the last one is destroyed. Distinct copies may be used from
// different threads at once.
template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        if (state_) state_->add_sender();
    }
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (state_) state_->drop_sender();
    }

    // Waits while the channel is full (in line behind earlier waiting
    // senders). Returns false at once, dropping the value, when the receiver
    // is closed or gone. Cancellable; a cancelled send delivers nothing.
    boost::asio::awaitable<bool> send(T value) const {
        namespace asio = boost::asio;
        auto state = state_;
        if (!state) co_return false;
        // A cancellable caller settles first, so that "delivered" and "reported
        // as delivered" cannot come apart in a race (see can_be_cancelled).
        if (detail::can_be_cancelled(co_await asio::this_coro::cancellation_state))
            co_await asio::post(asio::use_awaitable);
        if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) detail::throw_aborted();
        switch (state->try_push(value)) {
            case detail::ChannelState<T>::Push::pushed: co_return true;
            case detail::ChannelState<T>::Push::closed: co_return false;
            case detail::ChannelState<T>::Push::full: break;
        }
        co_await detail::async_park(
            state, 0, [](detail::ChannelState<T>& s) { return s.admit_sender(); }, asio::use_awaitable);
        if (detail::is_cancelled(co_await asio::this_coro::cancellation_state)) {
            state->give_back_reservation();
            detail::throw_aborted();
        }
        co_return state->push_reserved(value);
    }

    // Sends without waiting. Moves out of `value` only when it returns true;
    // false when the channel is full, senders are waiting, or it is closed.
    bool try_send(T& value) const {
        return state_ && state_->try_push(value) == detail::ChannelState<T>::Push::pushed;
    }
    bool try_send(T&& value) const { return try_send(value); }

    // True when a send would not wait now: there is room, or the receiver is
    // gone (a send then fails; see is_closed()). Otherwise `waker` is woken
    // when room appears or the receiver goes. Room is not reserved.
    bool poll_ready(const Waker& waker) const { return !state_ || state_->poll_ready(waker); }

    // True once the receiver is closed or gone.
    bool is_closed() const { return !state_ || state_->receiver_closed(); }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// The receiving end: one owner at a time. Destroying it closes the channel
// and drops what is still buffered.
template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            release();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // The next value, or nullopt once the channel is closed and empty.
    // Cancellable; a cancelled receive leaves every value in the channel.
    boost::asio::awaitable<std::optional<T>> receive() {
        namespace asio = boost::asio;
        auto state = state_;
        if (!state) co_return std::nullopt;
        bool settled = false;
        for (;;) {
            auto cancellation = co_await asio::this_coro::cancellation_state;
            // Taking a value for a caller that has stopped waiting would lose it.
            if (detail::is_cancelled(cancellation)) detail::throw_aborted();
            if (!settled && detail::can_be_cancelled(cancellation)) {
                settled = true;
                co_await asio::post(asio::use_awaitable);
                continue;
            }
            auto next = state->try_pop(nullptr);
            if (T* value = std::get_if<T>(&next)) co_return std::optional<T>(std::move(*value));
            if (std::holds_alternative<Closed>(next)) co_return std::nullopt;
            co_await detail::async_park(
                state, 0, [](detail::ChannelState<T>& s) { return s.admit_receiver(); }, asio::use_awaitable);
            settled = true;
        }
    }

    TryReceive<T> try_receive() { return state_ ? state_->try_pop(nullptr) : TryReceive<T>(Closed{}); }

    // As try_receive(); on Empty, `waker` is woken when a value arrives or
    // the channel closes (the latest waker given replaces earlier ones).
    TryReceive<T> poll_receive(const Waker& waker) {
        return state_ ? state_->try_pop(&waker) : TryReceive<T>(Closed{});
    }

    // Senders fail from now on; what is buffered can still be received.
    void close() {
        if (state_) state_->close_receiver();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    void release() {
        if (!state_) return;
        state_->close_receiver();
        auto dropped = state_->take_buffer();  // destroyed here, outside the lock
        state_.reset();
    }

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel that buffers at most `capacity` values (at least one).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace p2p::rt
