// SendPipe: taking, sealing and writing frames in order.
#include "p2p/noise/send_pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>

#include "p2p/noise/frame_format.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"

namespace p2p::noise {

namespace asio = boost::asio;

namespace {

// A run is what one inner write sends; each of its frames is one pool job. One
// frame a run: each goes out as soon as it is sealed (runs of two waited for the
// slower of their jobs, and carried less).
constexpr std::size_t frames_per_run = 1;
constexpr std::size_t run_plaintext = frames_per_run * kMaxFramePlaintext;
constexpr std::size_t spare_runs = 2;

Error reset_error() { return stream_error(StreamError::closed, "Noise stream reset"); }

}  // namespace

SendPipe::SendPipe(std::shared_ptr<ByteStream> inner, CipherState cipher, rt::CryptoPool& pool)
    : inner_(std::move(inner)),
      executor_(inner_->get_executor()),
      cipher_(std::move(cipher)),
      key_(std::make_shared<const FrameKey>(cipher_.key())),
      pool_(pool),
      gate_(std::make_shared<rt::CompletionGate>(executor_)),
      progress_(executor_),
      sealed_(executor_) {}

asio::awaitable<Result<void>> SendPipe::write_all(std::span<const std::uint8_t> data) {
    auto self = shared_from_this();
    if (write_closed_ && !aborted_ && !error_)
        co_return fail(stream_error(StreamError::closed, "Noise write after close"));
    while (!data.empty()) {
        std::size_t chunk = std::min(data.size(), run_plaintext);
        // Wait for room; an idle pipe always takes a run, however large.
        while (!error_ && !aborted_ && in_flight_ > 0 && in_flight_ + framed_size(chunk) > max_in_flight) {
            co_await progress_.wait();
            if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
                // The caller cannot know how much was taken: the stream is unusable.
                error_ = Error("Noise write cancelled", std::make_error_code(std::errc::operation_canceled));
            }
        }
        if (error_) co_return *error_;
        if (aborted_) co_return fail(reset_error());

        std::size_t frames = frames_for(chunk);
        const bool exhausted = frames > cipher_.nonces_left();
        if (exhausted) {
            frames = static_cast<std::size_t>(cipher_.nonces_left());
            chunk = frames * kMaxFramePlaintext;
        }
        if (frames > 0) take(data.first(chunk), frames);
        data = data.subspan(chunk);
        if (exhausted) {
            error_ = stream_error(StreamError::closed, "Noise nonces exhausted");
            co_return *error_;
        }
    }
    if (error_) co_return *error_;
    if (aborted_) co_return fail(reset_error());
    co_return Result<void>{};
}

void SendPipe::take(std::span<const std::uint8_t> plaintext, std::size_t frames) {
    RunPtr run = fresh_run(framed_size(plaintext.size()));
    std::size_t at = 0;
    std::size_t starts[frames_per_run + 1] = {};
    for (std::size_t i = 0; i < frames; ++i) {
        const std::size_t n = std::min(plaintext.size(), kMaxFramePlaintext);
        starts[i] = at;
        at += lay_out_frame(plaintext.first(n), run->bytes.get() + at);
        plaintext = plaintext.subspan(n);
    }
    starts[frames] = at;
    run->size = at;
    const std::uint64_t nonce = cipher_.take_nonces(frames);
    in_flight_ += at;
    runs_.push_back(run);

    if (at < inline_seal_limit || pool_.threads() == 0) {
        seal_run(*key_, nonce, std::span(run->bytes.get(), run->size));
        run->unsealed_jobs = 0;
    } else {
        // A job per frame: the pool's threads seal one run together, and the
        // run is written whole once all are done. A job owns the key and the
        // run; it reaches the pipe only weakly, on the pipe's executor, so the
        // pipe never ends on a pool thread.
        run->unsealed_jobs = frames;
        for (std::size_t i = 0; i < frames; ++i) {
            pool_.submit([key = key_, nonce = nonce + i, run, from = starts[i], to = starts[i + 1], gate = gate_,
                          pipe = weak_from_this()] {
                seal_run(*key, nonce, std::span(run->bytes.get() + from, to - from));
                gate->post([pipe, run] {
                    if (auto self = pipe.lock()) self->on_sealed(run);
                });
            });
        }
    }
    if (!sending_) {
        sending_ = true;
        rt::spawn_detached(executor_, send_loop(shared_from_this()), log::target::kNoise);
    }
}

void SendPipe::on_sealed(const RunPtr& run) {
    if (--run->unsealed_jobs == 0 && !runs_.empty() && runs_.front() == run) sealed_.notify_all();
}

SendPipe::RunPtr SendPipe::fresh_run(std::size_t size) {
    for (auto it = spare_.begin(); it != spare_.end(); ++it) {
        if ((*it)->capacity >= size && it->use_count() == 1) {
            RunPtr run = std::move(*it);
            spare_.erase(it);
            return run;
        }
    }
    auto run = std::make_shared<Run>();
    // Bulk runs get room for a whole run so that they can be used again.
    run->capacity = size > inline_seal_limit ? std::max(size, framed_size(run_plaintext)) : size;
    run->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(run->capacity);
    return run;
}

void SendPipe::recycle(RunPtr run) {
    if (run->capacity < framed_size(run_plaintext) || spare_.size() >= spare_runs) return;
    spare_.push_back(std::move(run));
}

asio::awaitable<void> SendPipe::send_loop(std::shared_ptr<SendPipe> self) {
    while (!self->aborted_ && !self->runs_.empty()) {
        RunPtr run = self->runs_.front();
        if (run->unsealed_jobs > 0) {
            co_await self->sealed_.wait();
            continue;
        }
        auto written = co_await self->inner_->write_all(std::span<const std::uint8_t>(run->bytes.get(), run->size));
        if (self->aborted_) break;
        self->runs_.pop_front();
        self->in_flight_ -= run->size;
        self->recycle(std::move(run));
        self->progress_.notify_all();
        if (!written) {
            self->error_ = written.error();
            self->runs_.clear();
            self->in_flight_ = 0;
            break;
        }
    }
    self->sending_ = false;
    // Idle: keep at most one buffer for the next burst.
    if (self->spare_.size() > 1) self->spare_.resize(1);
    self->progress_.notify_all();
}

asio::awaitable<Result<void>> SendPipe::close_write() {
    auto self = shared_from_this();
    write_closed_ = true;
    while (sending_ && !aborted_) {
        co_await progress_.wait();
        if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
            co_return fail(Error("Noise close cancelled", std::make_error_code(std::errc::operation_canceled)));
    }
    if (aborted_) co_return fail(reset_error());
    auto closed = co_await inner_->close_write();
    if (error_) co_return *error_;
    co_return closed;
}

void SendPipe::abort() {
    aborted_ = true;
    gate_->close();
    runs_.clear();
    in_flight_ = 0;
    progress_.notify_all();
    sealed_.notify_all();
}

}  // namespace p2p::noise
