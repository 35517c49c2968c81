// Parking of asynchronous operations for the primitives of this folder: a
// parked operation waits in a FIFO queue inside the primitive's shared state
// until that state lets it go on, and is resumed on its own executor, never inline.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "p2p/runtime/waker.hpp"

namespace p2p::rt::detail {

namespace asio = boost::asio;

// Success means "the state let you go on"; operation_aborted means cancelled.
using ParkSignature = void(boost::system::error_code);

// One parked operation: its type-erased handler and tracked work on the
// executor it resumes on (so the executor's run() does not return under it).
class Parked {
public:
    template <class Handler>
    Parked(std::uint64_t id, int tag, Handler&& handler)
        : id_(id),
          tag_(tag),
          work_(asio::prefer(asio::get_associated_executor(handler, asio::system_executor()),
                             asio::execution::outstanding_work.tracked)),
          handler_(std::forward<Handler>(handler)) {}

    Parked(Parked&&) noexcept = default;
    // Boost 1.81's any_completion_handler move-assignment wraps the source
    // handler in a second one instead of moving it; move through a swap.
    Parked& operator=(Parked&& other) noexcept {
        id_ = other.id_;
        tag_ = other.tag_;
        work_ = std::move(other.work_);
        asio::any_completion_handler<ParkSignature> taken(std::move(other.handler_));
        handler_.swap(taken);
        return *this;
    }

    std::uint64_t id() const noexcept { return id_; }
    int tag() const noexcept { return tag_; }

    // Posts the handler with `ec` to its executor.
    void complete(boost::system::error_code ec) &&;

private:
    std::uint64_t id_;
    int tag_;
    asio::any_io_executor work_;
    asio::any_completion_handler<ParkSignature> handler_;
};

// FIFO of parked operations; callers hold the owning state's mutex.
class ParkQueue {
public:
    bool empty() const noexcept { return items_.empty(); }
    std::size_t size() const noexcept { return items_.size(); }
    Parked& front() { return items_.front(); }
    void push(Parked p) { items_.push_back(std::move(p)); }
    Parked pop() {
        Parked p = std::move(items_.front());
        items_.pop_front();
        return p;
    }
    // Removes the entry with `id`, if it is still parked.
    std::optional<Parked> remove(std::uint64_t id);

private:
    std::deque<Parked> items_;
};

// Completions and wakes gathered under a lock and run after it is released,
// so no handler or waker ever runs under a primitive's mutex. Declare it
// before the lock guard: it runs when it goes out of scope, after the unlock.
class Resumptions {
public:
    Resumptions() = default;
    Resumptions(const Resumptions&) = delete;
    Resumptions& operator=(const Resumptions&) = delete;
    ~Resumptions() { run(); }

    void resume(Parked p) { parked_.push_back(std::move(p)); }
    void abort(Parked p) { aborted_.push_back(std::move(p)); }
    void wake(Waker w) {
        if (!w.is_noop()) wakers_.push_back(std::move(w));
    }
    void run();

private:
    boost::container::small_vector<Parked, 2> parked_;
    boost::container::small_vector<Parked, 1> aborted_;
    boost::container::small_vector<Waker, 2> wakers_;
};

// Installed in the operation's cancellation slot. It holds the state weakly
// so that a stale handler left in a slot keeps nothing alive.
template <class State>
struct CancelParked {
    // Spelled out: clang 14 cannot build an aggregate from parentheses.
    CancelParked(std::weak_ptr<State> s, std::uint64_t i) : state(std::move(s)), id(i) {}

    std::weak_ptr<State> state;
    std::uint64_t id;

    void operator()(asio::cancellation_type type) const {
        if (type == asio::cancellation_type::none) return;
        if (auto s = state.lock()) s->cancel(id);
    }
};

// Starts an operation that completes once the state lets it go on.
// `admit(State&)` runs under state->mutex: it returns nullptr when the
// operation may go on now (having claimed what it needs), otherwise the
// queue to park in. State provides `mutex`, `next_id()` and `cancel(id)`.
template <class State, class Admit, class Token>
auto async_park(std::shared_ptr<State> state, int tag, Admit admit, Token&& token) {
    return asio::async_initiate<Token, ParkSignature>(
        [state = std::move(state), tag, admit = std::move(admit)](auto handler) mutable {
            auto slot = asio::get_associated_cancellation_slot(handler);
            Parked parked(state->next_id(), tag, std::move(handler));
            {
                std::lock_guard lock(state->mutex);
                if (ParkQueue* queue = admit(*state)) {
                    if (slot.is_connected())
                        slot.template emplace<CancelParked<State>>(state, parked.id());
                    queue->push(std::move(parked));
                    return;
                }
            }
            std::move(parked).complete({});
        },
        token);
}

// True once the coroutine that owns `state` has been asked to stop. Read it
// with `co_await this_coro::cancellation_state`, which never throws, so that an
// operation that went on anyway can still give back what it claimed.
inline bool is_cancelled(const asio::cancellation_state& state) {
    return state.cancelled() != asio::cancellation_type::none;
}

// True when someone can cancel the coroutine (it runs inside `||`, say).
// A result made there without suspending reaches the racing group only after
// co_spawn posts once more, and a branch that wins meanwhile drops it. Such a
// caller first yields once, so that taking the result and handing it over
// happen in one step of its executor (atomic against the other branch on a
// strand or a single thread).
inline bool can_be_cancelled(const asio::cancellation_state& state) {
    return state.slot().is_connected();
}

[[noreturn]] void throw_aborted();

}  // namespace p2p::rt::detail
