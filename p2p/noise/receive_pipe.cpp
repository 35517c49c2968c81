// ReceivePipe: read-ahead, cutting frames and serving them in order.
#include "p2p/noise/receive_pipe.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>

#include "p2p/noise/frame_format.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/runtime/task.hpp"

namespace p2p::noise {

namespace asio = boost::asio;

namespace {

// A segment holds four maximal frames. make_room_for_frame switches segments once less than one
// maximal frame fits after parse_, so each frame stays contiguous.
constexpr std::size_t segment_capacity = 4 * kMaxFrameSize;
// Plaintext one pool job opens: about a frame, so that the frames of one
// read are opened side by side and the first is ready soonest.
constexpr std::size_t job_plaintext = kMaxFramePlaintext;

Error reset_error() { return stream_error(StreamError::closed, "Noise stream reset"); }

bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

// key_ is a shared copy of the cipher's key, so pool jobs can keep it past the pipe's end. After
// this, cipher_ serves only to count and hand out nonces.
ReceivePipe::ReceivePipe(std::shared_ptr<ByteStream> inner, CipherState cipher, rt::CryptoPool& pool)
    : inner_(std::move(inner)),
      executor_(inner_->get_executor()),
      cipher_(std::move(cipher)),
      key_(std::make_shared<const FrameKey>(cipher_.key())),
      pool_(pool),
      gate_(std::make_shared<rt::CompletionGate>(executor_)),
      readable_(executor_),
      room_(executor_) {}

// The first read starts read_ahead. The loop checks sticky states first: a stored error, then
// abort, then EOF. Once read_ahead has finished and every slot is served, its error or clean end
// becomes sticky. The head frame is served in pieces, with served_ counting bytes already given.
// For example, a 100-byte frame read with a 60-byte buffer returns 60, then 40, and then the frame
// is popped.
asio::awaitable<Result<std::size_t>> ReceivePipe::read_some(std::span<std::uint8_t> buffer) {
    auto self = shared_from_this();
    if (!started_) {
        started_ = true;
        rt::spawn_detached(executor_, read_ahead(self), log::target::kNoise);
    }
    for (;;) {
        if (read_error_) co_return *read_error_;
        if (aborted_) co_return fail(reset_error());
        if (read_eof_) co_return std::size_t{0};
        if (slots_.empty() && finished_) {
            if (ahead_error_) read_error_ = ahead_error_;
            else read_eof_ = true;
            continue;
        }
        if (slots_.empty() || !slots_.front().batch->done) {
            co_await readable_.wait();
            // Nothing is lost by giving up here: the bytes stay for the next read.
            if (cancelled(co_await asio::this_coro::cancellation_state))
                co_return fail(Error("Noise read cancelled", std::make_error_code(std::errc::operation_canceled)));
            continue;
        }
        const Slot& head = slots_.front();
        // open_run stops at the first frame that fails. Frames of this batch before authentic were
        // genuine and have already been served, but this one and everything after it are not.
        if (head.index >= head.batch->authentic) {
            read_error_ = stream_error(StreamError::protocol, "Noise message failed to decrypt");
            // Nothing after a forged frame is ever served: stop reading ahead.
            stopped_ = true;
            slots_.clear();
            room_.notify_all();
            continue;
        }
        const FrameRef& frame = head.batch->frames[head.index];
        const std::size_t n = std::min(buffer.size(), frame.size - served_);
        if (n > 0) std::memcpy(buffer.data(), head.batch->segment->bytes.get() + frame.offset + served_, n);
        served_ += n;
        if (served_ == frame.size) pop_frame();
        if (n > 0) co_return n;
        // an empty frame is valid and yields nothing
    }
}

void ReceivePipe::pop_frame() {
    const Slot& head = slots_.front();
    // buffered_ counts wire bytes, that is prefix plus ciphertext plus tag, just as read_ahead
    // adds them. Popping a frame gives exactly its share back to max_buffered.
    buffered_ -= head.batch->frames[head.index].size + kFrameOverhead;
    slots_.pop_front();
    served_ = 0;
    room_.notify_all();
}

// The coroutine holds self so the pipe outlives every co_await. It waits while the buffer budget
// is full. An end of stream counts as clean only at a frame boundary. finished_ is set on every
// exit, and readers are woken so they can pick up the outcome.
asio::awaitable<void> ReceivePipe::read_ahead(std::shared_ptr<ReceivePipe> self) {
    for (;;) {
        while (!self->aborted_ && !self->stopped_ && self->buffered_ >= max_buffered) co_await self->room_.wait();
        if (self->aborted_ || self->stopped_) break;
        self->make_room_for_frame();
        Segment& segment = *self->segment_;
        // A single read is limited both by the end of the segment and by what remains of the
        // max_buffered budget.
        const std::size_t room = std::min(segment.capacity - self->end_, max_buffered - self->buffered_);
        auto n = co_await self->inner_->read_some(std::span(segment.bytes.get() + self->end_, room));
        if (self->aborted_ || self->stopped_) break;
        if (!n) {
            self->ahead_error_ = n.error();
            break;
        }
        if (*n == 0) {
            if (self->end_ != self->parse_)
                self->ahead_error_ = stream_error(StreamError::unexpected_eof, "Noise stream ended inside a frame");
            break;
        }
        self->end_ += *n;
        self->buffered_ += *n;
        const bool good = self->cut_frames();
        self->readable_.notify_all();
        if (!good) break;
    }
    self->finished_ = true;
    self->readable_.notify_all();
}

// spare_ is reused only when its use_count is 1, meaning no batch or slot still points at it.
// Otherwise a fresh segment is allocated. The unparsed tail, end_ - parse_ bytes, moves to the
// start of the new segment. For example, with parse_ at 200000 in a 262148-byte segment, only
// 62148 bytes remain. That is less than 65537, so the tail moves.
void ReceivePipe::make_room_for_frame() {
    if (segment_ && segment_->capacity - parse_ >= kMaxFrameSize) return;
    std::shared_ptr<Segment> next;
    if (spare_ && spare_.use_count() == 1) next = std::move(spare_);
    else {
        next = std::make_shared<Segment>();
        next->capacity = segment_capacity;
        next->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(segment_capacity);
    }
    if (segment_) {
        if (end_ > parse_) std::memcpy(next->bytes.get(), segment_->bytes.get() + parse_, end_ - parse_);
        // Kept for reuse once the frames in it are served.
        spare_ = std::move(segment_);
    }
    end_ -= parse_;
    parse_ = 0;
    segment_ = std::move(next);
}

// Only complete frames are cut. A partial frame stays between parse_ and end_ until more bytes
// arrive. The nonce check compares against nonces_left, which start_opening lowers for each batch
// it has already started.
bool ReceivePipe::cut_frames() {
    std::vector<FrameRef> frames;
    std::size_t plaintext = 0;
    bool good = true;
    const std::uint8_t* raw = segment_->bytes.get();
    while (end_ - parse_ >= kFrameLengthSize) {
        const std::size_t length = frame_length_at(raw + parse_);
        if (length < kMinFrameLength) {
            ahead_error_ = stream_error(StreamError::protocol, "Noise frame shorter than its tag");
            good = false;
            break;
        }
        if (end_ - parse_ < kFrameLengthSize + length) break;
        if (frames.size() >= cipher_.nonces_left()) {
            ahead_error_ = stream_error(StreamError::closed, "Noise nonces exhausted");
            good = false;
            break;
        }
        const std::size_t size = length - kFrameTagSize;
        // A job gets a run of frames of about job_plaintext bytes.
        if (!frames.empty() && plaintext + size > job_plaintext) {
            start_opening(std::move(frames), plaintext);
            frames = {};
            plaintext = 0;
        }
        // The offset skips the length prefix and points at the ciphertext. The tag follows after
        // size bytes.
        frames.push_back({parse_ + kFrameLengthSize, size});
        plaintext += size;
        parse_ += kFrameLengthSize + length;
    }
    if (!frames.empty()) start_opening(std::move(frames), plaintext);
    return good;
}

// Nonces are taken in arrival order, so each batch's first_nonce follows on from the previous
// batch. Slots are queued before opening, which keeps the frames in order even when a later batch
// finishes first. Small batches, or a pool with no threads, are opened inline and are done at
// once.
void ReceivePipe::start_opening(std::vector<FrameRef> frames, std::size_t plaintext) {
    auto batch = std::make_shared<Batch>();
    batch->segment = segment_;
    batch->first_nonce = cipher_.take_nonces(frames.size());
    batch->frames = std::move(frames);
    for (std::size_t i = 0; i < batch->frames.size(); ++i) slots_.push_back({batch, i});
    if (plaintext < inline_open_limit || pool_.threads() == 0) {
        batch->authentic = open_run(*key_, batch->first_nonce, batch->segment->bytes.get(), batch->frames);
        batch->done = true;
        return;
    }
    // The job owns the key and the batch; it reaches the pipe only weakly, on
    // the pipe's executor, so the pipe never ends on a pool thread.
    pool_.submit([key = key_, batch, gate = gate_, pipe = weak_from_this()] {
        batch->authentic = open_run(*key, batch->first_nonce, batch->segment->bytes.get(), batch->frames);
        // done is set and readers are woken on the pipe's executor, not the pool thread. If the
        // pipe is already gone, the lock fails and only the batch is released.
        gate->post([pipe, batch] {
            batch->done = true;
            if (auto self = pipe.lock()) self->readable_.notify_all();
        });
    });
}

// Clearing the slots drops their references to batches and segments. Both wait points are woken so
// that read_ahead and any pending read see aborted_ and leave.
void ReceivePipe::abort() {
    aborted_ = true;
    gate_->close();
    slots_.clear();
    room_.notify_all();
    readable_.notify_all();
}

}  // namespace p2p::noise
