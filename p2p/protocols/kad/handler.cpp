// Kademlia streams of one connection. Stream work runs in coroutines on the
// connection's strand; they share a small state block with the handler, which
// may go away before they end.
#include "p2p/protocols/kad/handler.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <map>

#include "p2p/protocols/kad/framing.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/swarm/handler_message.hpp"
#include "p2p/runtime/waker.hpp"
#include "p2p/log/targets.hpp"

namespace p2p::kad {

namespace asio = boost::asio;

namespace detail {

// Rendezvous for one inbound request between serve_inbound and on_behaviour_command. The coroutine
// waits on `answered`; a command fills `response` or sets `handled` and then notifies. A notify
// with neither set makes the coroutine reset the stream. The slot is held by shared_ptr, so the
// coroutine keeps it after the map entry is erased.
struct InboundSlot {
    rt::Notify answered;
    std::optional<Message> response;  // none: reset the stream, unless handled
    bool handled = false;              // taken in; nothing to write back
};

// Rides as the AnyValue info of the OpenStream action built in poll, and comes back in
// on_outbound_stream or on_outbound_failure with the query the result is reported under.
struct OutboundInfo {
    QueryId query = 0;
    Message message;
};

// Owned jointly by the Handler and every stream coroutine, so it stays valid after the handler is
// destroyed. `inbound` and `outbound` count live streams against max_streams and for keep_alive.
// `outbound` rises in poll and falls when run_outbound ends or the open fails. `slots` maps
// request ids to inbound requests still awaiting the behaviour.
struct HandlerShared {
    HandlerSettings settings;
    std::deque<swarm::HandlerAction> actions;
    std::deque<handler::SendRequest> queued;
    rt::Waker waker;
    bool confirmed = false;
    std::size_t inbound = 0;
    std::size_t outbound = 0;  // opening or exchanging
    std::uint64_t next_request = 1;
    std::map<std::uint64_t, std::shared_ptr<InboundSlot>> slots;

    // Waking makes the swarm poll again, which is where queued actions are handed out.
    void push(swarm::HandlerAction action) {
        actions.push_back(std::move(action));
        waker.wake();
    }
    // Events for the behaviour travel as a NotifyBehaviour action, in order with every other
    // action.
    void tell(handler::ToBehaviour event) { push(swarm::NotifyBehaviour{AnyValue(std::move(event))}); }
};

}  // namespace detail

namespace {

using detail::HandlerShared;

// Resets a stream that makes no progress in time: a silent peer cannot hold
// a stream, or the query waiting on it, for ever.
class Watchdog {
public:
    // The stream is held weakly, so a pending timer does not keep a finished stream alive; the
    // timer runs on the stream's executor.
    explicit Watchdog(const std::shared_ptr<ByteStream>& stream) : stream_(stream), timer_(stream->get_executor()) {}
    void arm(std::chrono::milliseconds after) {
        timer_.expires_after(after);
        // expires_after and cancel abort the pending wait with an error code, which is ignored, so
        // only a real expiry resets the stream.
        timer_.async_wait([weak = stream_](const boost::system::error_code& ec) {
            if (ec) return;
            if (auto s = weak.lock()) s->reset();
        });
    }
    void disarm() { timer_.cancel(); }

private:
    std::weak_ptr<ByteStream> stream_;
    asio::steady_timer timer_;
};

// Serves requests on one inbound stream until it ends, fails or times out. After a clean end it
// closes the write side; otherwise it resets the stream. It then releases the inbound count.
asio::awaitable<void> serve_inbound(std::shared_ptr<HandlerShared> shared, std::shared_ptr<ByteStream> stream) {
    const auto& settings = shared->settings;
    Watchdog watchdog(stream);
    bool clean = false;
    for (;;) {
        // Peers may send several requests on one stream; each must come in time.
        watchdog.arm(settings.request_timeout);
        // An error, none for a clean end between messages, or the next request.
        auto read = co_await read_message(*stream, settings.max_packet_size);
        watchdog.disarm();
        if (!read) break;
        if (!*read) {
            clean = true;
            break;
        }
        auto message = std::move(*read);
        // Pings are answered here, without the behaviour and without an id.
        if (message->type == MessageType::ping) {
            Message pong;
            pong.type = MessageType::ping;
            watchdog.arm(settings.request_timeout);
            if (!co_await write_message(*stream, pong, settings.max_packet_size)) break;
            watchdog.disarm();
            continue;
        }
        // Every request, answered or not, waits for the behaviour before the
        // next one is read: at most one per stream is queued at a time.
        std::uint64_t id = shared->next_request++;
        // Registered before the event goes out, so a reply that arrives before the wait begins
        // still finds the slot.
        auto slot = std::make_shared<detail::InboundSlot>();
        shared->slots[id] = slot;
        shared->tell(handler::InboundRequest{id, std::move(*message)});
        // False when request_timeout passes before a notify; the behaviour gets the same budget as
        // the peer.
        bool in_time = co_await rt::with_timeout(slot->answered.wait(), settings.request_timeout);
        // Erased whatever the outcome, so a command arriving later finds no slot and is dropped.
        shared->slots.erase(id);
        // Handled means taken in with no reply expected, as for add_provider; the stream goes on
        // to the next request.
        if (in_time && slot->handled) continue;
        // A timeout, or a notify with no response (a refusal or the handler going away), resets
        // the stream.
        if (!in_time || !slot->response) break;
        watchdog.arm(settings.request_timeout);
        auto written = co_await write_message(*stream, *slot->response, settings.max_packet_size);
        watchdog.disarm();
        if (!written) break;
    }
    // Only an end between messages counts as clean; every break path resets.
    if (clean)
        (void)co_await stream->close_write();
    else
        stream->reset();
    // Pairs with the increment in on_inbound_stream; the wake lets the swarm see keep_alive
    // change.
    --shared->inbound;
    shared->waker.wake();
}

// One request per stream. It writes the request and reads one response, except for add_provider,
// which gets none. A single watchdog arm bounds the whole exchange, and exactly one Response or
// RequestFailed is told for the query.
asio::awaitable<void> run_outbound(std::shared_ptr<HandlerShared> shared, std::shared_ptr<ByteStream> stream,
                                   detail::OutboundInfo info) {
    const auto& settings = shared->settings;
    Watchdog watchdog(stream);
    watchdog.arm(settings.request_timeout);
    auto outcome = [&]() -> asio::awaitable<Result<std::optional<Message>>> {
        if (auto w = co_await write_message(*stream, info.message, settings.max_packet_size); !w)
            co_return std::move(w).error();
        // add_provider expects no reply, so success carries an empty message.
        if (info.message.type == MessageType::add_provider) co_return std::optional<Message>();
        auto message = co_await read_message(*stream, settings.max_packet_size);
        if (!message) co_return std::move(message).error();
        // Unlike inbound, a clean end here is a failure, because a response was owed.
        if (!*message)
            co_return stream_error(StreamError::unexpected_eof, "stream closed before the Kademlia response");
        co_return std::move(*message);
    };
    auto result = co_await outcome();
    // On success the write side is closed before the event; on failure the stream is reset.
    if (result) {
        (void)co_await stream->close_write();
        shared->tell(handler::Response{info.query, std::move(*result)});
    } else {
        stream->reset();
        shared->tell(handler::RequestFailed{info.query, std::move(result).error()});
    }
    watchdog.disarm();
    // Pairs with the increment in poll that opened this stream.
    --shared->outbound;
    shared->waker.wake();
}

}  // namespace

Handler::Handler(HandlerSettings settings) : shared_(std::make_shared<HandlerShared>()) {
    shared_->settings = std::move(settings);
}

// Each waiting inbound slot is notified with neither response nor handled set, so its coroutine
// resets the stream. The waker is replaced by a default-constructed one, so coroutines outliving
// the handler no longer wake through the old one.
Handler::~Handler() {
    // Inbound requests still waiting for the behaviour are given up.
    for (auto& [id, slot] : shared_->slots) slot->answered.notify();
    shared_->waker = rt::Waker();
}

std::vector<std::string> Handler::inbound_protocols() const {
    // A handler built with accept_inbound false offers no protocols for inbound streams.
    return shared_->settings.accept_inbound ? shared_->settings.protocols : std::vector<std::string>{};
}

// The ProtocolConfirmed event goes out at most once per handler.
void Handler::confirm_protocol() {
    if (shared_->confirmed) return;
    shared_->confirmed = true;
    shared_->tell(handler::ProtocolConfirmed{});
}

void Handler::on_inbound_stream(std::string, ByteStreamPtr stream) {
    std::shared_ptr<ByteStream> s(std::move(stream));
    // Over the limit the stream is reset at once and never counted.
    if (shared_->inbound >= shared_->settings.max_streams) {
        s->reset();
        return;
    }
    // A peer that opens a stream for our protocol speaks it.
    confirm_protocol();
    ++shared_->inbound;
    rt::spawn_detached(s->get_executor(), serve_inbound(shared_, s), log::target::kKad);
}

void Handler::on_outbound_stream(std::string, ByteStreamPtr stream, AnyValue info) {
    std::shared_ptr<ByteStream> s(std::move(stream));
    auto* request = info.get_if<detail::OutboundInfo>();
    // poll counted this open, so the count drops even when the info is unusable.
    if (!request) {
        s->reset();
        --shared_->outbound;
        return;
    }
    confirm_protocol();
    rt::spawn_detached(s->get_executor(), run_outbound(shared_, s, std::move(*request)), log::target::kKad);
}

void Handler::on_outbound_failure(AnyValue info, Error error) {
    // The count drops whatever the info holds; the failure reaches the query only if the info
    // names one.
    --shared_->outbound;
    if (auto* request = info.get_if<detail::OutboundInfo>())
        shared_->tell(handler::RequestFailed{request->query, std::move(error)});
}

// SendRequest is queued until poll opens a stream for it. The other commands are matched to a
// waiting inbound slot by request id, and are dropped when that id is no longer waiting.
void Handler::on_behaviour_command(AnyValue command) {
    auto message = swarm::take_message<handler::FromBehaviour>(command);
    if (!message) return;
    auto slot = [&](std::uint64_t request_id) -> detail::InboundSlot* {
        auto it = shared_->slots.find(request_id);
        return it == shared_->slots.end() ? nullptr : it->second.get();  // none: timed out or the stream went away
    };
    std::visit(
        [&](auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, handler::SendRequest>) {
                shared_->queued.push_back(std::move(m));
                shared_->waker.wake();
            } else if constexpr (std::is_same_v<T, handler::SendResponse>) {
                if (auto* s = slot(m.request_id)) {
                    s->response = std::move(m.message);
                    s->answered.notify();
                }
            } else if constexpr (std::is_same_v<T, handler::InboundHandled>) {
                if (auto* s = slot(m.request_id)) {
                    s->handled = true;
                    s->answered.notify();
                }
            } else {
                // Any other command, such as ResetInbound, wakes the slot with neither response
                // nor handled set, so serve_inbound resets the stream.
                if (auto* s = slot(m.request_id)) s->answered.notify();
            }
        },
        *message);
}

void Handler::on_remote_protocols(const std::vector<std::string>& protocols) {
    // The remote is confirmed once any protocol it lists is one of ours.
    for (const auto& p : protocols) {
        if (std::find(shared_->settings.protocols.begin(), shared_->settings.protocols.end(), p) !=
            shared_->settings.protocols.end()) {
            confirm_protocol();
            return;
        }
    }
}

bool Handler::keep_alive() const {
    // The connection stays up while a request is queued, a stream is live, or an action is
    // undelivered.
    return !shared_->queued.empty() || shared_->outbound > 0 || shared_->inbound > 0 || !shared_->actions.empty();
}

// Stores the latest waker for the coroutines. It turns queued requests into OpenStream actions
// while outbound is below max_streams, then returns one action per call. For example, with
// max_streams 32, 30 outbound and 5 queued, two opens are added and three requests keep waiting.
std::optional<swarm::HandlerAction> Handler::poll(swarm::HandlerContext& cx) {
    shared_->waker = cx.waker;
    while (!shared_->queued.empty() && shared_->outbound < shared_->settings.max_streams) {
        handler::SendRequest request = std::move(shared_->queued.front());
        shared_->queued.pop_front();
        ++shared_->outbound;
        shared_->actions.push_back(
            swarm::OpenStream{shared_->settings.protocols, detail::OutboundInfo{request.query, std::move(request.message)}});
    }
    if (shared_->actions.empty()) return std::nullopt;
    auto action = std::move(shared_->actions.front());
    shared_->actions.pop_front();
    return action;
}

}  // namespace p2p::kad
