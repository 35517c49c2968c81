// Stream work of one gossipsub connection: the writer of our frames and the
// reader of the peer's, both coroutines on the connection's strand.
#include "p2p/protocols/gossipsub/handler.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/swarm/handler_message.hpp"

namespace p2p::gossipsub {
namespace {

constexpr std::string_view log_target = log::target::kGossipsub;
// Decoded RPCs waiting for the behaviour before the reader stops reading.
constexpr std::size_t max_pending_events = 64;
// Bytes asked of the stream per read; a frame longer than this is gathered in the reader's buffer
// over several reads.
constexpr std::size_t read_chunk = 16 * 1024;

}  // namespace

// State owned jointly by the handler and its detached reader and writer coroutines through
// shared_ptr, so it outlives the handler; the destructor sets closed and resets the streams, and
// each coroutine stops when it next checks.
struct Handler::Shared {
    // not_reading: closed for good because the peer let the queue fill.
    enum class Outbound { idle, opening, open, unsupported, failed, not_reading };

    explicit Shared(HandlerSettings s) : settings(std::move(s)) {}

    HandlerSettings settings;
    // Replaced on every poll; waking it makes the swarm poll again, which is how events pushed by
    // the coroutines reach the behaviour.
    rt::Waker waker;
    rt::Notify drained;  // the behaviour took events; a paused reader may go on
    // Events for the behaviour, handed out one per poll; the reader pauses while this holds
    // max_pending_events or more.
    std::deque<swarm::HandlerAction> actions;
    // Set only by the destructor; the coroutines test it after each await before touching shared
    // state.
    bool closed = false;

    Outbound outbound_state = Outbound::idle;
    // Counts OpenStream requests made by poll and is never reset, so the limit covers the
    // connection's whole life.
    std::uint32_t attempts = 0;
    std::shared_ptr<ByteStream> outbound;
    std::deque<Bytes> send_queue;
    std::size_t queued_bytes = 0;  // of send_queue
    // True while write_frames runs, so start_writer spawns at most one writer and frames go out in
    // queue order.
    bool writing = false;
    // Frames refused since the last poll; poll reports them as one FramesDropped and resets the
    // count to zero.
    std::size_t dropped = 0;  // since last reported

    // The current inbound stream; a reader whose stream is no longer this one stops.
    std::shared_ptr<ByteStream> inbound;

    void notify_behaviour(handler::ToBehaviour event) {
        actions.push_back(swarm::NotifyBehaviour{AnyValue(std::move(event))});
        waker.wake();
    }
    // push_frame and pop_frame keep queued_bytes equal to the summed sizes of send_queue.
    void push_frame(Bytes frame) {
        queued_bytes += frame.size();
        send_queue.push_back(std::move(frame));
    }
    Bytes pop_frame() {
        Bytes frame = std::move(send_queue.front());
        send_queue.pop_front();
        queued_bytes -= frame.size();
        return frame;
    }
    void clear_queue() {
        send_queue.clear();
        queued_bytes = 0;
    }
    // Terminal states: poll opens no further stream, behaviour commands are ignored and keep_alive
    // is false.
    bool gave_up() const { return outbound_state == Outbound::unsupported || outbound_state == Outbound::failed ||
                                  outbound_state == Outbound::not_reading; }
};

namespace {

using Shared = Handler::Shared;

// Loops until the queue empties, the stream goes or the handler closes; frames queued during an
// awaited write are taken by the same loop.
boost::asio::awaitable<void> write_frames(std::shared_ptr<Shared> s) {
    while (!s->closed && s->outbound && !s->send_queue.empty()) {
        Bytes frame = s->pop_frame();
        // Kept locally so that a failure after the await is acted on only if this stream is still
        // the current one.
        auto stream = s->outbound;
        auto written = co_await stream->write_all(frame);
        if (!written) {
            log::debug(log_target, "Outbound gossipsub stream failed: {}", written.error().describe());
            if (s->outbound == stream) {
                s->outbound.reset();
                // Opened again by the next poll while attempts remain.
                if (s->attempts >= s->settings.max_outbound_stream_attempts) {
                    // With attempts spent nothing will carry the waiting frames, so the queue is
                    // emptied.
                    s->outbound_state = Shared::Outbound::failed;
                    s->clear_queue();
                } else if (s->outbound_state == Shared::Outbound::open) {
                    // Only open returns to idle; in opening a request for a new stream is already
                    // out.
                    s->outbound_state = Shared::Outbound::idle;
                }
                // Lets poll run again so it can open a new stream or see the new state.
                s->waker.wake();
            }
            break;
        }
    }
    // Cleared on every exit so that the next start_writer can spawn a writer.
    s->writing = false;
}

// Frames that arrive with no outbound stream wait in the queue until on_outbound_stream starts the
// writer.
void start_writer(const std::shared_ptr<Shared>& s) {
    if (s->writing || !s->outbound || s->send_queue.empty()) return;
    s->writing = true;
    rt::spawn_detached(s->outbound->get_executor(), write_frames(s), log::target::kGossipsub);
}

boost::asio::awaitable<void> read_frames(std::shared_ptr<Shared> s, std::shared_ptr<ByteStream> stream) {
    const std::size_t limit = s->settings.max_frame_size;
    Bytes buffer;
    std::vector<std::uint8_t> chunk(read_chunk);
    for (;;) {
        std::size_t offset = 0;
        for (;;) {
            // Scans from offset so that several frames of one read are taken without erasing
            // between them; an empty result means the next frame is incomplete.
            auto scan = scan_length_prefixed(std::span(buffer).subspan(offset), limit);
            if (!scan) {
                // Oversized (too_large) or a bad length prefix (protocol): the stream cannot go on.
                log::debug(log_target, "Closing inbound gossipsub stream: {}", scan.error().describe());
                stream->reset();
                co_return;
            }
            if (!*scan) break;
            auto body = (*scan)->body;
            offset += (*scan)->consumed;
            auto rpc = decode_rpc(body);
            if (!rpc) {
                log::debug(log_target, "Dropping undecodable gossipsub RPC: {}", rpc.error().describe());
                // The framing is intact, so a body that fails to decode is skipped and the stream
                // goes on.
                continue;
            }
            // Checked per frame because the read at the end of the outer loop awaits, during which
            // the handler may be destroyed or the stream replaced.
            if (s->closed || s->inbound != stream) co_return;
            s->notify_behaviour(handler::ReceivedRpc{std::move(*rpc)});
        }
        // Consumed frames are erased once per read; an incomplete frame stays at the front of the
        // buffer.
        buffer.erase(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(offset));
        // Hold back reading while the behaviour has not taken what we gave it.
        while (!s->closed && s->inbound == stream && s->actions.size() >= max_pending_events) co_await s->drained.wait();
        if (s->closed || s->inbound != stream) co_return;
        auto n = co_await stream->read_some(chunk);
        if (!n || *n == 0) co_return;
        buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    }
}

// Frames we may not drop (our messages, subscriptions, mesh control) piled up to
// the bound: the peer does not read. Holding more would let it grow us without
// end, and dropping some would leave it a wrong view of our subscriptions and
// mesh, so the connection's gossip ends instead.
void close_for_not_reading(Shared& s, std::size_t unqueued) {
    log::debug(log_target, "Closing gossipsub streams of a peer that does not read: {} bytes waiting",
               s.queued_bytes);
    s.outbound_state = Shared::Outbound::not_reading;
    // The waiting frames and the rest of the batch count as dropped: a batch of 5 stopped at index
    // 2 adds 3 plus the queued frames.
    s.dropped += s.send_queue.size() + unqueued;
    s.clear_queue();
    // Fields are cleared before the reset, so a reader sees that inbound is no longer its stream
    // and returns.
    if (s.outbound) std::exchange(s.outbound, nullptr)->reset();
    if (s.inbound) std::exchange(s.inbound, nullptr)->reset();
    // Wakes a reader paused on drained so it sees the cleared stream and ends.
    s.drained.notify();
    s.notify_behaviour(handler::PeerNotReading{});
}

}  // namespace

// settings_ is declared before shared_, so it is copied from settings before the move into Shared.
Handler::Handler(HandlerSettings settings)
    : settings_(settings), shared_(std::make_shared<Shared>(std::move(settings))) {}

// The coroutines still hold Shared; closed, the notify and the resets make each of them return.
Handler::~Handler() {
    shared_->closed = true;
    shared_->drained.notify();
    if (shared_->outbound) shared_->outbound->reset();
    if (shared_->inbound) shared_->inbound->reset();
}

void Handler::on_inbound_stream(std::string, ByteStreamPtr stream) {
    // After close_for_not_reading the connection's gossip stays closed, so new streams are
    // refused.
    if (shared_->outbound_state == Shared::Outbound::not_reading) {
        stream->reset();
        return;
    }
    // A newer inbound stream replaces the older one.
    if (shared_->inbound) shared_->inbound->reset();
    std::shared_ptr<ByteStream> s(std::move(stream));
    shared_->inbound = s;
    // Wakes an older reader paused on drained so it finds itself replaced and returns.
    shared_->drained.notify();
    rt::spawn_detached(s->get_executor(), read_frames(shared_, s), log::target::kGossipsub);
}

void Handler::on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue) {
    if (shared_->outbound_state == Shared::Outbound::not_reading) {
        stream->reset();
        return;
    }
    shared_->outbound = std::shared_ptr<ByteStream>(std::move(stream));
    shared_->outbound_state = Shared::Outbound::open;
    shared_->notify_behaviour(handler::ProtocolNegotiated{std::move(protocol)});
    start_writer(shared_);
}

void Handler::on_outbound_failure(AnyValue, Error error) {
    if (shared_->outbound_state == Shared::Outbound::not_reading) return;
    // A refused or broken negotiation means the peer speaks none of our
    // protocols; anything else may pass, so we try again while attempts remain.
    const auto code = error.root_cause().code();
    if (code == make_error_code(StreamError::unsupported) || code == make_error_code(StreamError::protocol)) {
        log::debug(log_target, "Peer does not speak gossipsub: {}", error.describe());
        shared_->outbound_state = Shared::Outbound::unsupported;
        shared_->clear_queue();
        shared_->notify_behaviour(handler::ProtocolNotSupported{});
        return;
    }
    log::debug(log_target, "Opening the gossipsub stream failed: {}", error.describe());
    // The 5th failure with a limit of 5 finds attempts at 5 (poll counted the request) and sets
    // failed; before that idle makes poll try again.
    shared_->outbound_state = shared_->attempts >= settings_.max_outbound_stream_attempts ? Shared::Outbound::failed
                                                                                          : Shared::Outbound::idle;
    if (shared_->outbound_state == Shared::Outbound::failed) shared_->clear_queue();
    shared_->waker.wake();
}

void Handler::on_behaviour_command(AnyValue command) {
    auto message = swarm::take_message<handler::FromBehaviour>(command);
    if (!message) return;
    auto* send = std::get_if<handler::SendFrames>(&*message);
    if (!send) return;
    auto& s = *shared_;
    if (s.gave_up()) return;
    for (std::size_t i = 0; i < send->frames.size(); ++i) {
        auto& f = send->frames[i];
        // Droppable frames stop at send_queue_size frames or half the byte bound: with 8 MiB, a
        // frame that would pass 4 MiB is dropped.
        if (send->droppable) {
            if (s.send_queue.size() >= settings_.send_queue_size ||
                s.queued_bytes + f.size() > settings_.max_send_queue_bytes / 2) {
                ++s.dropped;
                continue;
            }
        } else if (s.queued_bytes + f.size() > settings_.max_send_queue_bytes) {
            close_for_not_reading(s, send->frames.size() - i);
            return;
        }
        s.push_frame(std::move(f));
    }
    // Wakes the swarm so poll reports the count as FramesDropped.
    if (shared_->dropped) shared_->waker.wake();
    start_writer(shared_);
}

bool Handler::keep_alive() const { return !shared_->gave_up(); }

std::size_t Handler::queued_bytes() const { return shared_->queued_bytes; }

std::optional<swarm::HandlerAction> Handler::poll(swarm::HandlerContext& cx) {
    auto& s = *shared_;
    s.waker = cx.waker;
    // Opening the stream comes first, then the dropped count, then queued events, one action per
    // poll.
    if (s.outbound_state == Shared::Outbound::idle && s.attempts < settings_.max_outbound_stream_attempts) {
        s.outbound_state = Shared::Outbound::opening;
        ++s.attempts;
        return swarm::OpenStream{settings_.protocols, AnyValue{}};
    }
    if (s.dropped) {
        auto n = std::exchange(s.dropped, 0);
        return swarm::NotifyBehaviour{AnyValue(handler::ToBehaviour{handler::FramesDropped{n}})};
    }
    if (!s.actions.empty()) {
        auto a = std::move(s.actions.front());
        s.actions.pop_front();
        // Lets a reader paused at max_pending_events check again.
        s.drained.notify();
        return a;
    }
    return std::nullopt;
}

}  // namespace p2p::gossipsub
