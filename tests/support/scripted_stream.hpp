// A ByteStream for codec tests: it hands out a fixed input in chunks, then ends
// (or hangs until reset), and records what is written to it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/redirect_error.hpp>

#include <algorithm>
#include <exception>
#include <memory>
#include <optional>
#include <vector>

#include "p2p/stream/byte_stream.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace vorn_test {

// Shared through a `shared_ptr` so that a test can still read it after the code under test has
// moved or destroyed the stream.
struct ScriptedLog {
    std::vector<std::uint8_t> written;
    bool write_closed = false;
    bool was_reset = false;
};

class ScriptedStream final : public p2p::ByteStream {
public:
    // `chunk` caps each read. With the default of 7, 20 input bytes and a 64-byte buffer are read
    // as 7, 7 and 6, and then 0 marks the end.
    ScriptedStream(boost::asio::any_io_executor executor, std::vector<std::uint8_t> input, std::size_t chunk = 7,
                   bool hang_at_end = false)
        : executor_(executor), input_(std::move(input)), chunk_(chunk), hang_(hang_at_end),
          log_(std::make_shared<ScriptedLog>()), hang_timer_(executor) {}

    std::shared_ptr<ScriptedLog> log() const { return log_; }

    boost::asio::awaitable<p2p::Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        // Once the stream is reset, every read fails with `reset`.
        if (log_->was_reset) co_return p2p::fail(p2p::make_error_code(p2p::StreamError::reset));
        // At the end of the input with `hang_at_end`, the read waits on a timer that never
        // expires. Only `reset()` cancelling it ends the wait, and the read then fails with
        // `reset`.
        if (pos_ == input_.size() && hang_) {
            hang_timer_.expires_at(boost::asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await hang_timer_.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
            co_return p2p::fail(p2p::make_error_code(p2p::StreamError::reset));
        }
        // The smallest of buffer size, chunk size and input left. At the end without hanging this
        // is 0, which reads as end of stream.
        std::size_t n = std::min({buffer.size(), chunk_, input_.size() - pos_});
        std::copy_n(input_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
        pos_ += n;
        co_return n;
    }
    boost::asio::awaitable<p2p::Result<void>> write_all(std::span<const std::uint8_t> data) override {
        // Writes after `close_write` or `reset` fail with `closed`, and nothing is recorded.
        if (log_->was_reset || log_->write_closed) co_return p2p::fail(p2p::make_error_code(p2p::StreamError::closed));
        log_->written.insert(log_->written.end(), data.begin(), data.end());
        co_return p2p::Result<void>{};
    }
    boost::asio::awaitable<p2p::Result<void>> close_write() override {
        log_->write_closed = true;
        co_return p2p::Result<void>{};
    }
    void reset() override {
        log_->was_reset = true;
        // Cancelling wakes a read that is hanging at the end of the input.
        hang_timer_.cancel();
    }
    boost::asio::any_io_executor get_executor() override { return executor_; }

private:
    boost::asio::any_io_executor executor_;
    std::vector<std::uint8_t> input_;
    std::size_t pos_ = 0;
    std::size_t chunk_;
    bool hang_;
    std::shared_ptr<ScriptedLog> log_;
    boost::asio::steady_timer hang_timer_;
};

template <class T>
boost::asio::awaitable<void> store_result(boost::asio::awaitable<T> op, std::optional<T>* out) {
    out->emplace(co_await std::move(op));
}

// Runs `op` on `io` until it completes and returns its result. Other work on
// `io` (a handler's timers) may outlive it, so this runs only as long as needed.
template <class T>
T run_coroutine(boost::asio::io_context& io, boost::asio::awaitable<T> op) {
    std::optional<T> out;
    boost::asio::co_spawn(io, store_result<T>(std::move(op), &out),
                          [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
    // `restart` lets an `io_context` that ran out of work before run again.
    io.restart();
    // Runs in 100 ms slices until `out` is set; an exception from `op` is rethrown by the
    // completion handler from inside `run_one_for`.
    for (int i = 0; i < 100000 && !out; ++i) io.run_one_for(std::chrono::milliseconds(100));
    return std::move(*out);
}

}  // namespace vorn_test
