// Two byte queues between two ends on one executor; a scripted stream is an end
// whose far side only ever sent its input and takes every byte written.
#include "p2p/testing/memory_pipe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

#include "p2p/stream/stream_errors.hpp"

namespace p2p::testing {

namespace asio = boost::asio;

namespace {

// Wakes every waiting coroutine; they re-check their condition.
class Wakeup {
public:
    // The timer expires at the maximum time point, so a wait ends only when notify cancels it;
    // as_tuple turns the cancellation error into a normal return.
    explicit Wakeup(const asio::any_io_executor& ex) : timer_(ex, asio::steady_timer::time_point::max()) {}
    asio::awaitable<void> wait() { co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable)); }
    // cancel ends every wait pending at that moment, while a coroutine that waits afterwards
    // sleeps until the next notify, so each caller re-checks its condition in a loop.
    void notify() { timer_.cancel(); }

private:
    asio::steady_timer timer_;
};

// One direction of the pipe: the unread bytes run from begin to the end of the vector; readers
// wait on readable and writers on writable.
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

PipeFaults read_in_chunks(std::size_t chunk) {
    PipeFaults faults;
    faults.max_read_chunk = chunk;
    return faults;
}

Failure reset_error() { return fail(stream_error(StreamError::reset, "memory stream reset")); }

}  // namespace

struct MemoryStream::Shared {
    Shared(const asio::any_io_executor& ex, std::size_t capacity, bool scripted)
        : executor(ex), capacity(capacity), scripted(scripted), dirs{Direction(ex), Direction(ex)} {}
    asio::any_io_executor executor;
    std::size_t capacity;
    bool scripted;      // end 1 is a script: end 0's writes go to its log
    Direction dirs[2];  // dirs[i]: bytes written by end i
    // Once set, every later read and write on either end fails as reset; nothing clears it.
    bool broken = false;

    // Wakes all four sets of waiters so that suspended reads and writes loop round, see broken and
    // return.
    void break_pipe() {
        broken = true;
        for (auto& d : dirs) {
            d.readable.notify();
            d.writable.notify();
        }
    }
};

MemoryStream::MemoryStream(asio::any_io_executor executor, std::vector<std::uint8_t> input, std::size_t chunk,
                           bool stall_at_end)
    : MemoryStream(std::move(executor), std::move(input), read_in_chunks(chunk), stall_at_end) {}

MemoryStream::MemoryStream(asio::any_io_executor executor, std::vector<std::uint8_t> input, PipeFaults faults,
                           bool stall_at_end)
    : MemoryStream(std::make_shared<Shared>(executor, std::numeric_limits<std::size_t>::max(), true), 0, faults) {
    Direction& script = shared_->dirs[1];
    script.bytes = std::move(input);
    // A closed script half makes reads return 0 once the input is drained; an open one makes them
    // wait after the last byte until the pipe breaks.
    script.closed = !stall_at_end;
}

MemoryStream::MemoryStream(std::shared_ptr<Shared> shared, int side, PipeFaults faults)
    : shared_(std::move(shared)), side_(side), faults_(faults) {}

// The far end reads whatever is buffered and then gets 0; its writes fail as reset because
// reader_gone is set on the direction it writes into.
MemoryStream::~MemoryStream() {
    Direction& out = shared_->dirs[side_];
    out.closed = true;
    out.readable.notify();
    Direction& in = shared_->dirs[1 - side_];
    in.reader_gone = true;
    in.writable.notify();
}

asio::awaitable<Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buffer) {
    auto shared = shared_;
    if (fault_now()) co_return reset_error();
    Direction& in = shared->dirs[1 - side_];
    for (;;) {
        if (shared->broken) co_return reset_error();
        if (faults_.reset_after_read && bytes_read_ >= *faults_.reset_after_read) {
            shared->break_pipe();
            co_return reset_error();
        }
        const bool stalled = faults_.stall_after_read && bytes_read_ >= *faults_.stall_after_read;
        if (!stalled && in.size() > 0) {
            // Example: with reset_after_read 10, 8 bytes already read and 5 buffered, n is capped
            // at 2, so the read stops at exactly 10 and the next call breaks the pipe.
            std::size_t n = std::min({buffer.size(), in.size(), faults_.max_read_chunk});
            if (faults_.reset_after_read) n = std::min(n, *faults_.reset_after_read - bytes_read_);
            if (faults_.stall_after_read) n = std::min(n, *faults_.stall_after_read - bytes_read_);
            std::memcpy(buffer.data(), in.bytes.data() + in.begin, n);
            in.begin += n;
            bytes_read_ += n;
            // A drained buffer is emptied; otherwise, once 64 KiB or more is consumed and that is
            // at least half the vector, the consumed prefix is erased.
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
        // Once stall_after_read is reached, even a closed writer does not give end of stream; the
        // read waits until the pipe breaks.
        if (!stalled && in.closed) co_return std::size_t{0};
        co_await in.readable.wait();
    }
}

asio::awaitable<Result<void>> MemoryStream::write_all(std::span<const std::uint8_t> data) {
    auto shared = shared_;
    if (fault_now()) co_return reset_error();
    Direction& out = shared->dirs[side_];
    // Scripted end: writes go straight to the log and never wait; closed here means close_write
    // was called on this end.
    if (shared->scripted) {
        if (shared->broken) co_return reset_error();
        if (out.closed) co_return fail(stream_error(StreamError::closed, "write after close"));
        log_->written.insert(log_->written.end(), data.begin(), data.end());
        co_return Result<void>{};
    }
    std::size_t done = 0;
    while (done < data.size()) {
        if (shared->broken || out.reader_gone) co_return reset_error();
        if (out.closed) co_return fail(stream_error(StreamError::closed, "write after close"));
        // Room is capacity minus unread bytes: with capacity 4 and 4 unread, a write waits; with 1
        // unread, 3 bytes go in and the rest wait.
        std::size_t room = shared->capacity > out.size() ? shared->capacity - out.size() : 0;
        if (room == 0) {
            co_await out.writable.wait();
            continue;
        }
        std::size_t n = std::min(room, data.size() - done);
        out.bytes.insert(out.bytes.end(), data.begin() + done, data.begin() + done + n);
        done += n;
        // Notifying after each piece lets the reader drain and free room for the rest of a large
        // write.
        out.readable.notify();
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> MemoryStream::close_write() {
    if (shared_->broken) co_return reset_error();
    Direction& out = shared_->dirs[side_];
    out.closed = true;
    out.readable.notify();
    log_->write_closed = true;
    co_return Result<void>{};
}

void MemoryStream::reset() {
    log_->was_reset = true;
    shared_->break_pipe();
}

asio::any_io_executor MemoryStream::get_executor() { return shared_->executor; }

// Every read_some and write_all call counts, not close_write; with fail_at_operation 3, calls 1
// and 2 proceed, and call 3 and every later one break the pipe.
bool MemoryStream::fault_now() {
    ++operations_;
    if (faults_.fail_at_operation != 0 && operations_ >= faults_.fail_at_operation) {
        shared_->break_pipe();
        return true;
    }
    return false;
}

std::pair<ByteStreamPtr, ByteStreamPtr> make_memory_pipe(const asio::any_io_executor& executor, PipeOptions options) {
    // Clamping to at least 1 keeps a zero capacity from leaving every writer waiting forever.
    auto shared = std::make_shared<MemoryStream::Shared>(executor, std::max<std::size_t>(options.capacity, 1), false);
    return {std::make_unique<MemoryStream>(shared, 0, options.first),
            std::make_unique<MemoryStream>(shared, 1, options.second)};
}

}  // namespace p2p::testing
