// The way back for an inbound request: the owner answers through the channel,
// and the stream's coroutine, on the connection's strand, picks the answer up.
// The two sides may be on different threads.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "p2p/runtime/waker.hpp"

namespace p2p::request_response {

template <class TResponse>
class ResponseSlot {
public:
    enum class Gone { dropped, closed };  // owner let go / stream timed out or connection ended

    // Owner side: hands the response over, or gives it back when the stream is gone.
    std::optional<TResponse> offer(TResponse response) {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::waiting) return response;
            value_.emplace(std::move(response));
            state_ = State::filled;
        }
        notify_.notify();
        return std::nullopt;
    }
    void drop() { finish(State::dropped); }
    // Stream side: no answer will be taken any more.
    void close() { finish(State::closed); }

    bool is_open() const {
        std::lock_guard lock(mutex_);
        return state_ == State::waiting;
    }

    // Waits for the response, or for the reason there will be none.
    boost::asio::awaitable<std::variant<TResponse, Gone>> wait() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                if (state_ == State::filled) {
                    state_ = State::taken;
                    co_return std::variant<TResponse, Gone>(std::in_place_index<0>, std::move(*value_));
                }
                if (state_ == State::dropped) co_return std::variant<TResponse, Gone>(Gone::dropped);
                if (state_ != State::waiting) co_return std::variant<TResponse, Gone>(Gone::closed);
            }
            co_await notify_.wait();
        }
    }

private:
    enum class State { waiting, filled, taken, dropped, closed };

    void finish(State to) {
        {
            std::lock_guard lock(mutex_);
            if (state_ != State::waiting) return;
            state_ = to;
        }
        notify_.notify();
    }

    mutable std::mutex mutex_;
    State state_ = State::waiting;
    std::optional<TResponse> value_;
    rt::Notify notify_;
};

// Move-only; dropping it unanswered tells the remote nothing but ends the
// exchange (the stream is reset and an inbound failure reported).
template <class TResponse>
class ResponseChannel {
public:
    explicit ResponseChannel(std::shared_ptr<ResponseSlot<TResponse>> slot) : slot_(std::move(slot)) {}
    ResponseChannel(ResponseChannel&&) noexcept = default;
    ResponseChannel& operator=(ResponseChannel&& other) noexcept {
        if (this != &other) {
            release();
            slot_ = std::move(other.slot_);
        }
        return *this;
    }
    ~ResponseChannel() { release(); }

    // False once the peer disconnected, the exchange timed out, or it was answered.
    bool is_open() const { return slot_ && slot_->is_open(); }

    // The response back when it can no longer be sent; nothing when it was handed over.
    std::optional<TResponse> send(TResponse response) && {
        if (!slot_) return response;
        auto slot = std::move(slot_);
        return slot->offer(std::move(response));
    }

private:
    void release() {
        if (slot_) slot_->drop();
        slot_.reset();
    }
    std::shared_ptr<ResponseSlot<TResponse>> slot_;
};

}  // namespace p2p::request_response
