// The per-connection side of request-response: one stream per exchange, at most
// a fixed number at once, each bounded by the request timeout. Requests beyond
// that wait for a free stream, in order, on a bounded queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "p2p/protocols/request_response/codec.hpp"
#include "p2p/protocols/request_response/config.hpp"
#include "p2p/protocols/request_response/events.hpp"
#include "p2p/protocols/stream_deadline.hpp"
#include "p2p/runtime/delay.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/swarm/handler.hpp"
#include "p2p/swarm/handler_message.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::request_response {

namespace detail {
// A failure coded StreamError::unsupported: the remote accepts none of our proposals.
bool is_unsupported_protocols(const Error& error);
}  // namespace detail

// Requests from the behaviour wait in queued_. start_queued moves them into opening_, each with
// its own deadline timer, and issues an OpenStream. on_outbound_stream matches the negotiated
// stream to its entry and spawns run_outbound, while on_inbound_stream spawns run_inbound. The
// coroutines report through Shared::done and wake the handler. poll first starts queued requests,
// then expires stuck openings, then returns one event at a time, ahead of queued actions.
template <Codec C>
class Handler final : public swarm::ConnectionHandler {
public:
    using Request = typename C::Request;
    using Response = typename C::Response;
    using ToBehaviour = handler::ToBehaviour<Request, Response>;
    using FromBehaviour = handler::FromBehaviour<Request>;

    // `config` is shared with the behaviour and its other handlers; `next_id`
    // numbers inbound requests uniquely across them.
    Handler(std::shared_ptr<const Config<C>> config, std::shared_ptr<std::atomic<RequestId>> next_id)
        : config_(std::move(config)), next_id_(std::move(next_id)), shared_(std::make_shared<Shared>()) {
        // An inbound-only protocol is only accepted, an outbound-only one is only proposed, and a
        // full one is listed in both.
        for (const auto& p : config_->protocols) {
            if (p.support != ProtocolSupport::outbound) inbound_.push_back(p.name);
            if (p.support != ProtocolSupport::inbound) outbound_.push_back(p.name);
        }
    }

    // Answers still owed on this connection can no longer be sent.
    ~Handler() override {
        // The waker is cleared first so coroutines that finish later do not wake a handler that no
        // longer exists. Closing the slots ends the waits in run_inbound for answers that can no
        // longer be sent.
        shared_->waker = rt::Waker();
        for (auto& [id, slot] : shared_->slots) slot->close();
    }

    std::vector<std::string> inbound_protocols() const override { return inbound_; }

    void on_inbound_stream(std::string protocol, ByteStreamPtr stream) override {
        // The count includes streams still being opened for our requests.
        if (streams_in_use() >= config_->max_concurrent_streams) {
            stream->reset();  // at capacity: the remote sees the stream fail, we report nothing
            return;
        }
        std::shared_ptr<ByteStream> s(std::move(stream));
        // Taken from the counter shared with the behaviour, so the id cannot collide with an
        // outbound request's.
        RequestId id = next_id_->fetch_add(1, std::memory_order_relaxed);
        auto slot = std::make_shared<ResponseSlot<Response>>();
        // Registered so the destructor can close it; removed by run_inbound when the exchange
        // ends.
        shared_->slots.emplace(id, slot);
        ++shared_->active;
        rt::spawn_detached(
            s->get_executor(),
            run_inbound(shared_, s, std::move(protocol), config_->codec, id, slot, config_->request_timeout),
            log::target::kRequestResponse);
    }

    void on_outbound_stream(std::string protocol, ByteStreamPtr stream, AnyValue info) override {
        auto* id = info.get_if<RequestId>();
        // A missing entry means expire_opening already reported this request as timed out.
        auto it = id ? opening_.find(*id) : opening_.end();
        if (it == opening_.end()) {
            stream->reset();  // its request already timed out
            return;
        }
        // The time left of the deadline set in start_queued. With a 10 s timeout and a stream
        // negotiated after 9.2 s, 0.8 s remains for writing and reading; zero or less fails at
        // once in run_outbound.
        auto remaining = it->second.deadline - std::chrono::steady_clock::now();
        Request request = std::move(it->second.request);
        opening_.erase(it);
        std::shared_ptr<ByteStream> s(std::move(stream));
        ++shared_->active;
        ++shared_->active_outbound;
        rt::spawn_detached(
            s->get_executor(),
            run_outbound(shared_, s, std::move(protocol), config_->codec, *id, std::move(request), remaining),
            log::target::kRequestResponse);
    }

    void on_outbound_failure(AnyValue info, Error error) override {
        auto* id = info.get_if<RequestId>();
        if (!id) return;
        // erase returns 0 when the request was already expired, which prevents a second report.
        if (opening_.erase(*id) == 0) return;  // already reported as timed out
        // unsupported_protocols only when the root cause is StreamError::unsupported; any other
        // open failure is io.
        FailureKind kind = detail::is_unsupported_protocols(error) ? FailureKind::unsupported_protocols : FailureKind::io;
        shared_->emit(handler::OutboundFailed{*id, ExchangeError{kind, std::move(error)}});
    }

    void on_behaviour_command(AnyValue command) override {
        auto message = swarm::take_message<FromBehaviour>(command);
        if (!message) return;
        auto& request = std::get<handler::OutboundRequest<Request>>(*message);
        // Without an outbound protocol nothing could be opened, so the request fails without being
        // queued.
        if (outbound_.empty()) {
            shared_->emit(handler::OutboundFailed{
                request.id, ExchangeError{FailureKind::unsupported_protocols, Error("no outbound protocol")}});
            return;
        }
        // Those that a free stream takes at the next poll do not count as waiting.
        if (queued_.size() >= free_outbound_streams() + config_->max_queued_requests) {
            shared_->emit(handler::OutboundFailed{
                request.id, ExchangeError{FailureKind::queue_full, Error("too many requests waiting for a stream")}});
            return;
        }
        queued_.push_back(std::move(request));
        // Wakes the handler so the next poll can start the request.
        shared_->waker.wake();
    }

    // The connection is kept while any exchange runs, any stream is being opened or any request
    // waits.
    bool keep_alive() const override { return shared_->active > 0 || !opening_.empty() || !queued_.empty(); }

    std::optional<swarm::HandlerAction> poll(swarm::HandlerContext& cx) override {
        // The current waker is stored each time, so emit from coroutines and commands wakes this
        // poll's task.
        shared_->waker = cx.waker;
        // New openings are created before expire_opening, so their timers are polled, and so
        // register the waker, in the same call.
        start_queued(cx);
        expire_opening(cx);
        // One event per call, and events go out before handler actions.
        if (!shared_->done.empty()) {
            ToBehaviour event = std::move(shared_->done.front());
            shared_->done.pop_front();
            return swarm::HandlerAction(swarm::NotifyBehaviour{AnyValue(std::move(event))});
        }
        if (!actions_.empty()) {
            auto action = std::move(actions_.front());
            actions_.pop_front();
            return action;
        }
        return std::nullopt;
    }

    // State shared with the stream coroutines, which may outlive the handler.
    struct Shared {
        std::deque<ToBehaviour> done;
        rt::Waker waker;
        // Incremented when a stream coroutine is spawned and decremented in finish; the coroutines
        // keep it valid after the handler is gone.
        std::size_t active = 0;           // streams whose exchange runs
        std::size_t active_outbound = 0;  // of those, our requests
        std::unordered_map<RequestId, std::shared_ptr<ResponseSlot<Response>>> slots;

        void emit(ToBehaviour event) {
            done.push_back(std::move(event));
            waker.wake();
        }
        void finish(ToBehaviour event) {
            --active;
            emit(std::move(event));
        }
        // Also wakes the handler, which starts the next waiting request.
        void finish_outbound(ToBehaviour event) {
            --active_outbound;
            finish(std::move(event));
        }
    };

private:
    struct Opening {
        Request request;
        std::chrono::steady_clock::time_point deadline;
        rt::Delay timer;
    };

    // An opening stream takes a slot before negotiation, so both limits count it.
    std::size_t streams_in_use() const { return shared_->active + opening_.size(); }
    std::size_t outbound_in_use() const { return shared_->active_outbound + opening_.size(); }
    std::size_t free_outbound_streams() const {
        // room clamps at zero instead of wrapping; for example, max_concurrent_streams 100 with 98
        // in use gives 2, and 64 outbound in use of 64 gives 0, so the minimum is 0.
        auto room = [](std::size_t limit, std::size_t used) { return used < limit ? limit - used : 0; };
        return std::min(room(config_->max_concurrent_streams, streams_in_use()),
                        room(config_->max_concurrent_outbound_streams, outbound_in_use()));
    }

    void start_queued(swarm::HandlerContext& cx) {
        while (!queued_.empty() && free_outbound_streams() > 0) {
            handler::OutboundRequest<Request> next = std::move(queued_.front());
            queued_.pop_front();
            // The timeout starts here, not when the request was issued: time spent
            // waiting behind other exchanges is not this peer being slow to answer,
            // and the queue's bound already bounds that wait.
            auto deadline = std::chrono::steady_clock::now() + config_->request_timeout;
            opening_.emplace(
                next.id, Opening{std::move(next.request), deadline, rt::Delay(cx.executor, config_->request_timeout)});
            // The id travels as the stream's info, so on_outbound_stream and on_outbound_failure
            // can find the Opening entry.
            actions_.push_back(swarm::OpenStream{outbound_, AnyValue(next.id)});
        }
    }

    // Streams that took the whole timeout to open fail here; a late stream is reset.
    void expire_opening(swarm::HandlerContext& cx) {
        for (auto it = opening_.begin(); it != opening_.end();) {
            // A fired timer fails the request as timeout and removes the entry, so a stream that
            // arrives later is reset.
            if (it->second.timer.poll(cx.waker)) {
                shared_->emit(handler::OutboundFailed{
                    it->first, ExchangeError{FailureKind::timeout, Error("request timed out while opening a stream")}});
                it = opening_.erase(it);
            } else {
                ++it;
            }
        }
    }

    static Error timed_out() { return Error("request timed out"); }

    static boost::asio::awaitable<void> run_inbound(std::shared_ptr<Shared> shared, std::shared_ptr<ByteStream> stream,
                                                    std::string protocol, C codec, RequestId id,
                                                    std::shared_ptr<ResponseSlot<Response>> slot,
                                                    std::chrono::milliseconds timeout) {
        // The timeout covers both reading the request and waiting for the owner's answer. On
        // expiry the slot is closed, which ends that wait.
        protocols::StreamDeadline deadline(stream->get_executor(), stream, timeout, [slot] { slot->close(); });
        // Removes and closes the slot. If the deadline has expired, the failure is reported as
        // timeout whatever the immediate cause.
        auto fail_with = [&](FailureKind kind, Error error) {
            shared->slots.erase(id);
            slot->close();
            if (deadline.expired()) {
                kind = FailureKind::timeout;
                error = timed_out();
            }
            shared->finish(handler::InboundFailed{id, ExchangeError{kind, std::move(error)}});
        };

        auto request = co_await codec.read_request(protocol, *stream);
        if (!request) {
            stream->reset();
            fail_with(FailureKind::io, std::move(request).error());
            co_return;
        }
        shared->emit(
            handler::InboundRequest<Request, Response>{id, std::move(*request), ResponseChannel<Response>(slot)});
        // Index 1 means the slot ended without an answer.
        auto answer = co_await slot->wait();
        if (answer.index() == 1) {
            stream->reset();
            // A dropped channel is a response omission. Any other end, from the handler's
            // destructor or the deadline, is reported as connection_closed, or as timeout once the
            // deadline has expired.
            bool dropped = std::get<1>(answer) == ResponseSlot<Response>::Gone::dropped;
            fail_with(dropped ? FailureKind::response_omission : FailureKind::connection_closed,
                      Error(dropped ? "response channel dropped" : "connection closed"));
            co_return;
        }
        auto written = co_await codec.write_response(protocol, *stream, std::get<0>(std::move(answer)));
        // The sending half is closed only after a successful write; either failure resets the
        // stream.
        if (written) written = co_await stream->close_write();
        if (!written) {
            stream->reset();
            fail_with(FailureKind::io, std::move(written).error());
            co_return;
        }
        // Success also removes the slot, so the destructor no longer closes it.
        shared->slots.erase(id);
        shared->finish(handler::ResponseSent{id});
    }

    static boost::asio::awaitable<void> run_outbound(std::shared_ptr<Shared> shared, std::shared_ptr<ByteStream> stream,
                                                     std::string protocol, C codec, RequestId id, Request request,
                                                     std::chrono::steady_clock::duration remaining) {
        // No time is left, so the request is never written. finish_outbound still balances the
        // counts that on_outbound_stream raised.
        if (remaining <= std::chrono::steady_clock::duration::zero()) {
            stream->reset();
            shared->finish_outbound(handler::OutboundFailed{id, ExchangeError{FailureKind::timeout, timed_out()}});
            co_return;
        }
        // One deadline covers writing the request and reading the response.
        protocols::StreamDeadline deadline(stream->get_executor(), stream, remaining);
        auto fail_with = [&](Error error) {
            stream->reset();
            // Once the deadline has expired, any failure is reported as timeout instead of io.
            FailureKind kind = deadline.expired() ? FailureKind::timeout : FailureKind::io;
            if (deadline.expired()) error = timed_out();
            shared->finish_outbound(handler::OutboundFailed{id, ExchangeError{kind, std::move(error)}});
        };

        auto written = co_await codec.write_request(protocol, *stream, std::move(request));
        if (written) written = co_await stream->close_write();
        if (!written) {
            fail_with(std::move(written).error());
            co_return;
        }
        auto response = co_await codec.read_response(protocol, *stream);
        if (!response) {
            fail_with(std::move(response).error());
            co_return;
        }
        shared->finish_outbound(handler::ResponseReceived<Response>{id, std::move(*response)});
    }

    std::shared_ptr<const Config<C>> config_;
    std::vector<std::string> inbound_;
    std::vector<std::string> outbound_;
    std::shared_ptr<std::atomic<RequestId>> next_id_;
    std::shared_ptr<Shared> shared_;
    std::deque<handler::OutboundRequest<Request>> queued_;  // requests waiting for a stream, oldest first
    // Ordered by id, so expire_opening reports timeouts that fire together in ascending id order.
    std::map<RequestId, Opening> opening_;         // streams asked for, not yet negotiated
    std::deque<swarm::HandlerAction> actions_;
};

}  // namespace p2p::request_response
