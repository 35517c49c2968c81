// In-memory duplex pipe: two byte queues between two ends on one executor.
#include "p2p/testing/memory_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "p2p/stream/stream_errors.hpp"

namespace p2p::testing {

namespace asio = boost::asio;

namespace {

// Wakes every waiting coroutine; they re-check their condition.
class Wakeup {
public:
    explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

struct Direction {
    explicit Direction(const asio::any_io_executor& ex) : readable(ex), writable(ex) {}
    std::vector<std::uint8_t> bytes;
    std::size_t begin = 0;
    bool closed = false;  // the writer closed its half
    bool reader_gone = false;
    Wakeup readable;
    Wakeup writable;

    std::size_t size() const { return bytes.size() - begin; }
};

struct Shared {
    Shared(const asio::any_io_executor& ex, std::size_t capacity) : executor(ex), capacity(capacity), dirs{Direction(ex), Direction(ex)} {}
    asio::any_io_executor executor;
    std::size_t capacity;
    Direction dirs[2];  // dirs[i]: bytes written by end i
    bool broken = false;

    void break_pipe() {
        broken = true;
        for (auto& d : dirs) {
            d.readable.notify();
            d.writable.notify();
        }
    }
};

Failure broken_error() { return fail(Error("memory pipe broken", std::make_error_code(std::errc::connection_reset))); }

class PipeEnd final : public ByteStream {
public:
    PipeEnd(std::shared_ptr<Shared> shared, int side, PipeFaults faults)
        : shared_(std::move(shared)), side_(side), faults_(faults) {}

    ~PipeEnd() override {
        outgoing().closed = true;
        outgoing().readable.notify();
        incoming().reader_gone = true;
        incoming().writable.notify();
    }

    asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer) override {
        auto shared = shared_;
        if (fault_now()) co_return broken_error();
        Direction& in = incoming();
        for (;;) {
            if (shared->broken) co_return broken_error();
            if (in.size() > 0) {
                std::size_t n = std::min({buffer.size(), in.size(), faults_.max_read_chunk});
                std::memcpy(buffer.data(), in.bytes.data() + in.begin, n);
                in.begin += n;
                if (in.begin == in.bytes.size()) {
                    in.bytes.clear();
                    in.begin = 0;
                } else if (in.begin >= (64u << 10) && in.begin * 2 >= in.bytes.size()) {
                    in.bytes.erase(in.bytes.begin(), in.bytes.begin() + static_cast<std::ptrdiff_t>(in.begin));
                    in.begin = 0;
                }
                in.writable.notify();
                co_return n;
            }
            if (in.closed) co_return std::size_t{0};
            co_await in.readable.wait();
        }
    }

    asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data) override {
        auto shared = shared_;
        if (fault_now()) co_return broken_error();
        Direction& out = outgoing();
        std::size_t done = 0;
        while (done < data.size()) {
            if (shared->broken || out.reader_gone) co_return broken_error();
            if (out.closed) co_return fail(make_error_code(StreamError::closed));
            std::size_t room = shared->capacity > out.size() ? shared->capacity - out.size() : 0;
            if (room == 0) {
                co_await out.writable.wait();
                continue;
            }
            std::size_t n = std::min(room, data.size() - done);
            out.bytes.insert(out.bytes.end(), data.begin() + done, data.begin() + done + n);
            done += n;
            out.readable.notify();
        }
        co_return Result<void>{};
    }

    asio::awaitable<Result<void>> close_write() override {
        if (shared_->broken) co_return broken_error();
        outgoing().closed = true;
        outgoing().readable.notify();
        co_return Result<void>{};
    }

    void reset() override { shared_->break_pipe(); }

    asio::any_io_executor get_executor() override { return shared_->executor; }

private:
    Direction& outgoing() { return shared_->dirs[side_]; }
    Direction& incoming() { return shared_->dirs[1 - side_]; }

    bool fault_now() {
        ++operations_;
        if (faults_.fail_at_operation != 0 && operations_ >= faults_.fail_at_operation) {
            shared_->break_pipe();
            return true;
        }
        return false;
    }

    std::shared_ptr<Shared> shared_;
    int side_;
    PipeFaults faults_;
    std::size_t operations_ = 0;
};

}  // namespace

std::pair<ByteStreamPtr, ByteStreamPtr> make_memory_pipe(const asio::any_io_executor& executor, PipeOptions options) {
    auto shared = std::make_shared<Shared>(executor, std::max<std::size_t>(options.capacity, 1));
    return {std::make_unique<PipeEnd>(shared, 0, options.first), std::make_unique<PipeEnd>(shared, 1, options.second)};
}

}  // namespace p2p::testing
