/*
 * Runs one established connection as a single coroutine loop on the session's executor. Each pass
 * drains the swarm's commands, accepts inbound streams up to the negotiation cap, hands finished
 * negotiations to the handler, then polls the handler until it has nothing more. Stream
 * negotiations run as detached tasks that hold a shared pointer to the task; they only push
 * results onto a deque and notify, so the handler is called only from the loop. The loop sleeps on
 * one Notify whose waker is registered with the command channel, the session's accept and the idle
 * timer, and on exit it closes the session, drops the handler and sends ConnectionEnded last.
 */
#include "p2p/swarm/connection.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <deque>

#include "p2p/log/log.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/multistream/negotiate.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace p2p::swarm {

namespace asio = boost::asio;

namespace {

// A stream whose protocol negotiation finished (or failed).
struct Negotiated {
    bool inbound = false;
    std::string protocol;
    ByteStreamPtr stream;
    AnyValue info;
    // Set exactly when `stream` is empty; deliver_negotiated dereferences it in that case.
    std::optional<Error> error;
};

// Must live in a shared_ptr: run and every negotiation task take shared_from_this, so the task
// stays alive while any of them is still running.
class ConnectionTask : public std::enable_shared_from_this<ConnectionTask> {
public:
    // The executor comes from the session, so the loop and every negotiation task run where the
    // session's socket runs; `config` is copied, so the caller's copy need not outlive the task.
    ConnectionTask(std::shared_ptr<yamux::Session> session, ConnectionHandlerPtr handler,
                   ConnectionChannels channels, const SwarmConfig& config)
        : session_(std::move(session)),
          handler_(std::move(handler)),
          channels_(std::move(channels)),
          config_(config),
          executor_(session_->get_executor()),
          notify_() {}

    asio::any_io_executor executor() const { return executor_; }

    asio::awaitable<void> run() {
        auto self = shared_from_this();
        // Asked once: inbound negotiations offer this list for the rest of the connection.
        protocols_ = handler_->inbound_protocols();
        handler_->on_local_protocols(protocols_);
        HandlerContext hcx{notify_.waker(), executor_};
        std::optional<Error> cause;
        for (;;) {
            // False means every sender of commands was dropped; the connection then closes with no
            // cause.
            if (!drain_commands()) break;
            accept_inbound();
            deliver_negotiated();
            bool close_requested = false;
            while (auto action = handler_->poll(hcx)) {
                if (auto* n = std::get_if<NotifyBehaviour>(&*action)) {
                    // Waits while the swarm's buffer from this connection is full.
                    ConnectionEvent out{HandlerEventOut{std::move(n->event)}};
                    // A failed send is treated like a close request.
                    if (!co_await channels_.events.send(std::move(out))) {
                        close_requested = true;
                        break;
                    }
                } else if (auto* o = std::get_if<OpenStream>(&*action)) {
                    start_outbound(std::move(*o));
                } else if (auto* r = std::get_if<ReportRemoteProtocols>(&*action)) {
                    handler_->on_remote_protocols(r->protocols);
                } else {
                    close_requested = true;
                    break;
                }
                // Handle newly arrived commands and streams between actions too.
                if (!drain_commands()) {
                    close_requested = true;
                    break;
                }
                deliver_negotiated();
            }
            if (close_requested) break;
            // Only this exit sets a cause; closing on request, on idleness or when the swarm lets
            // go leaves ConnectionEnded without one.
            if (session_->is_closed()) {
                cause = Error("connection closed by the remote or failed");
                break;
            }
            if (idle_expired()) break;
            co_await notify_.wait();
        }
        (void)co_await session_->close();
        handler_.reset();
        ConnectionEvent ended{ConnectionEnded{std::move(cause)}};
        (void)co_await channels_.events.send(std::move(ended));
    }

private:
    // False once the swarm has let go of this connection.
    bool drain_commands() {
        for (;;) {
            // A pending result registers the loop's waker and ends the drain with true.
            auto next = channels_.commands.poll_receive(notify_.waker());
            if (auto* value = std::get_if<0>(&next)) {
                handler_->on_behaviour_command(std::move(*value));
                continue;
            }
            return !std::holds_alternative<rt::Closed>(next);
        }
    }

    void accept_inbound() {
        // At the cap no accept is polled, so further streams wait in the muxer until a negotiation
        // finishes, frees its slot and notifies.
        while (negotiating_inbound_ < config_.max_negotiating_inbound_streams) {
            auto stream = session_->poll_accept(notify_.waker());
            // The outer optional is empty while nothing is ready; an empty inner one means the
            // session has ended.
            if (!stream || !*stream) return;  // nothing yet, or the session ended
            ++negotiating_inbound_;
            rt::spawn_detached(executor_, negotiate_inbound(shared_from_this(), ByteStreamPtr(std::move(**stream))),
                               log::target::kSwarm);
        }
    }

    // A peer that opens streams and says nothing on them would otherwise hold
    // every negotiation slot, and so the connection's inbound streams, for good.
    static asio::awaitable<void> negotiate_inbound(std::shared_ptr<ConnectionTask> self, ByteStreamPtr stream) {
        auto chosen = co_await rt::with_timeout(multistream::select_inbound(*stream, self->protocols_, self->config_.negotiation),
                                                self->config_.stream_negotiation_timeout);
        Negotiated n;
        n.inbound = true;
        // An empty outer optional is the time-out; a failed inner result is a refused negotiation.
        if (chosen && *chosen) {
            n.protocol = std::move(**chosen);
            n.stream = std::move(stream);
        } else {
            stream->reset();
            n.error = chosen ? (*chosen).error()
                             : stream_error(StreamError::timed_out, "inbound stream negotiation timed out");
        }
        // Freed before notifying, so the loop's next accept_inbound can use the slot.
        --self->negotiating_inbound_;
        self->done_.push_back(std::move(n));
        self->notify_.notify();
    }

    void start_outbound(OpenStream request) {
        // Counted before the task starts, so idle_expired sees the request at once and cannot
        // close the connection under it.
        ++negotiating_outbound_;
        rt::spawn_detached(executor_, negotiate_outbound(shared_from_this(), std::move(request)), log::target::kSwarm);
    }

    // Opens a stream and agrees on one of `protocols`; a stream that fails (or is
    // abandoned when the time-out cancels this) is reset.
    static asio::awaitable<Result<std::pair<std::string, ByteStreamPtr>>> open_negotiated(
        std::shared_ptr<yamux::Session> session, std::vector<std::string> protocols) {
        auto stream = co_await session->open_stream();
        if (!stream) co_return stream.error();
        ByteStreamPtr s = std::move(*stream);
        auto chosen = co_await multistream::select_outbound(*s, protocols);
        if (!chosen) {
            s->reset();
            co_return chosen.error();
        }
        co_return std::pair{std::move(*chosen), std::move(s)};
    }

    static asio::awaitable<void> negotiate_outbound(std::shared_ptr<ConnectionTask> self, OpenStream request) {
        Negotiated n;
        n.info = std::move(request.info);
        // On time-out the open_negotiated coroutine is cancelled, and its stream is reset as
        // described above.
        auto outcome = co_await rt::with_timeout(open_negotiated(self->session_, std::move(request.protocols)),
                                                 self->config_.stream_negotiation_timeout);
        if (!outcome) {
            n.error = stream_error(StreamError::timed_out, "outbound stream negotiation timed out");
        } else if (!*outcome) {
            n.error = (*outcome).error();
        } else {
            n.protocol = std::move((*outcome)->first);
            n.stream = std::move((*outcome)->second);
        }
        --self->negotiating_outbound_;
        self->done_.push_back(std::move(n));
        self->notify_.notify();
    }

    void deliver_negotiated() {
        while (!done_.empty()) {
            Negotiated n = std::move(done_.front());
            done_.pop_front();
            // Inbound failures are only logged; the handler never hears of them.
            if (n.inbound) {
                if (n.stream)
                    handler_->on_inbound_stream(std::move(n.protocol), std::move(n.stream));
                else
                    log::debug(log::target::kSwarm, "dropped an inbound stream: {}", n.error->describe());
            } else if (n.stream) {
                handler_->on_outbound_stream(std::move(n.protocol), std::move(n.stream), std::move(n.info));
            } else {
                handler_->on_outbound_failure(std::move(n.info), std::move(*n.error));
            }
        }
    }

    // Idle: no stream open or negotiating and no handler keeping the connection.
    bool idle_expired() {
        bool idle = session_->num_streams() == 0 && negotiating_inbound_ == 0 && negotiating_outbound_ == 0 &&
                    !handler_->keep_alive();
        if (!idle) {
            // Any activity drops the timer, so the timeout counts from the latest moment the
            // connection became idle: with 30 s, idle at 0 s, a stream from 10 s to 20 s, it
            // closes at 50 s.
            idle_timer_.reset();
            return false;
        }
        if (config_.idle_connection_timeout.count() == 0) return true;
        if (!idle_timer_) idle_timer_.emplace(executor_, config_.idle_connection_timeout);
        // Registers the waker with the timer and is true once it has expired.
        return idle_timer_->poll(notify_.waker());
    }

    std::shared_ptr<yamux::Session> session_;
    ConnectionHandlerPtr handler_;
    ConnectionChannels channels_;
    SwarmConfig config_;
    asio::any_io_executor executor_;
    rt::Notify notify_;
    std::vector<std::string> protocols_;
    std::deque<Negotiated> done_;
    std::size_t negotiating_inbound_ = 0;
    std::size_t negotiating_outbound_ = 0;
    std::optional<rt::Delay> idle_timer_;
};

}  // namespace

void spawn_connection(std::shared_ptr<yamux::Session> session, ConnectionHandlerPtr handler,
                      ConnectionChannels channels, const SwarmConfig& config) {
    // make_shared is needed for the shared_from_this calls in run and the negotiation tasks.
    auto task = std::make_shared<ConnectionTask>(std::move(session), std::move(handler), std::move(channels), config);
    auto executor = task->executor();
    // The lambda's capture keeps the task alive until run has finished.
    rt::spawn_detached(executor, [task]() -> asio::awaitable<void> { co_await task->run(); }, log::target::kSwarm);
}

}  // namespace p2p::swarm
