// Identify connection handler: one coroutine per stream, results queued for poll.
#include "p2p/protocols/identify/handler.hpp"

#include <boost/asio/co_spawn.hpp>

#include "p2p/log/targets.hpp"
#include "p2p/protocols/stream_deadline.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "p2p/swarm/handler_message.hpp"

namespace p2p::identify {

namespace asio = boost::asio;

// A received push, checked but not yet applied (the handler knows the base).
struct PushReceived {
    PushInfo push;
};
using StreamOutcome = std::variant<handler::Identified, PushReceived, handler::Sent, handler::Failed>;

// The stream coroutines write to this state and poll reads it. Each coroutine holds a shared_ptr
// to it, so the state stays valid after the Handler is destroyed.
struct Handler::Shared {
    std::deque<StreamOutcome> done;
    rt::Waker waker;
    // This count goes up when an inbound stream is accepted and when poll asks for an outbound
    // stream. It goes down only through finish, and keep_alive reads it.
    std::size_t active_streams = 0;

    // Every stream coroutine calls this exactly once, on each of its return paths, and so does
    // on_outbound_failure. That keeps the counter balanced. The outcome is queued before the wake
    // so the woken poll finds it. After destruction the waker is a default rt::Waker.
    void finish(StreamOutcome outcome) {
        --active_streams;
        done.push_back(std::move(outcome));
        waker.wake();
    }
};

namespace {

// This empty tag is the info attached to each OpenStream. on_outbound_stream and
// on_outbound_failure ignore the info they get back.
struct RequestInfo {};  // tags our outbound identify streams

// One identify message, length-prefixed as every libp2p stack frames it.
std::vector<std::uint8_t> frame_message(std::span<const std::uint8_t> body) {
    // The body goes through append_length_prefixed, the same stream helper whose read side
    // read_message uses.
    std::vector<std::uint8_t> framed;
    append_length_prefixed(framed, body);
    return framed;
}

// The one message a request or push stream carries: a stream that ends before
// it is a failure here (unexpected_eof), not the clean end a reader of many
// frames would see.
asio::awaitable<Result<std::vector<std::uint8_t>>> read_message(ByteStream& stream, std::size_t max_size) {
    // read_length_prefixed distinguishes three results: an error, an empty optional for a clean
    // end of stream, and a body. Only the last is accepted here.
    auto body = co_await read_length_prefixed(stream, max_size);
    if (!body) co_return std::move(body).error();
    if (!*body) co_return stream_error(StreamError::unexpected_eof, "stream ended before the identify message");
    co_return std::move(**body);
}

// Reads (and drops) what the remote still sends until it closes its half, so that
// dropping the stream afterwards closes it gracefully: a stream dropped while the
// remote may still send is reset, and a reset can discard our unread answer.
asio::awaitable<void> drain_until_closed(ByteStream& stream, std::size_t limit) {
    (void)co_await read_to_end(stream, limit);
}

// If the deadline has fired, the error from the interrupted read or write is replaced with
// timed_out. This way the reported failure names the real cause.
p2p::Error timed_out_or(const protocols::StreamDeadline& deadline, p2p::Error error) {
    if (deadline.expired()) return stream_error(StreamError::timed_out, "stream timed out");
    return error;
}

// Ours is an answer to the remote's request: we write our framed Info, close our half, then wait
// for the remote to close. Sent is reported only after that wait.
asio::awaitable<void> answer_request(std::shared_ptr<Handler::Shared> shared, std::shared_ptr<ByteStream> stream,
                                     std::vector<std::uint8_t> framed, std::chrono::milliseconds timeout) {
    protocols::StreamDeadline deadline(stream->get_executor(), stream, timeout);
    auto w = co_await stream->write_all(framed);
    // close_write is attempted only after a successful write. Either failure ends in the same
    // Failed outcome.
    if (w) w = co_await stream->close_write();
    if (!w) {
        shared->finish(handler::Failed{timed_out_or(deadline, w.error()).context("identify: answering")});
        co_return;
    }
    // The drain limit is the size of our own answer, which bounds how much is read and dropped.
    co_await drain_until_closed(*stream, framed.size());
    shared->finish(handler::Sent{});
}

asio::awaitable<void> read_answer(std::shared_ptr<Handler::Shared> shared, std::shared_ptr<ByteStream> stream,
                                  PeerId remote, std::size_t max_size, std::chrono::milliseconds timeout) {
    // The deadline is built first so it covers the close, the read and the drain. It lives until
    // the coroutine returns.
    protocols::StreamDeadline deadline(stream->get_executor(), stream, timeout);
    // We send nothing on a request stream.
    (void)co_await stream->close_write();
    auto body = co_await read_message(*stream, max_size);
    if (!body) {
        shared->finish(handler::Failed{timed_out_or(deadline, body.error()).context("identify: reading answer")});
        co_return;
    }
    // A malformed answer or a key mismatch resets the stream rather than draining it, and the
    // error goes out without the deadline check.
    auto info = decode_info(*body);
    if (!info) {
        stream->reset();
        shared->finish(handler::Failed{info.error()});
        co_return;
    }
    // The answer is accepted only if its key derives the PeerId of this connection's remote. Any
    // other key fails the whole answer.
    if (PeerId::from_public_key(info->public_key) != remote) {
        stream->reset();
        shared->finish(handler::Failed{p2p::Error("identify: public key does not match the peer id")});
        co_return;
    }
    // Some stacks send further messages on the same stream; they are not read.
    co_await drain_until_closed(*stream, max_size);
    // Identified is reported only after the remote has closed its half, so the stream ends
    // gracefully.
    shared->finish(handler::Identified{std::move(*info)});
}

asio::awaitable<void> read_push(std::shared_ptr<Handler::Shared> shared, std::shared_ptr<ByteStream> stream,
                                PeerId remote, std::size_t max_size, std::chrono::milliseconds timeout) {
    protocols::StreamDeadline deadline(stream->get_executor(), stream, timeout);
    auto body = co_await read_message(*stream, max_size);
    if (!body) {
        shared->finish(handler::Failed{timed_out_or(deadline, body.error()).context("identify: reading push")});
        co_return;
    }
    auto push = decode_push_info(*body);
    // A push without a key passes this check. poll then falls back to the known info or to the key
    // inside the peer id.
    if (push && push->public_key && PeerId::from_public_key(*push->public_key) != remote)
        push = fail("identify: pushed public key does not match the peer id");
    (void)co_await stream->close_write();
    if (push) co_await drain_until_closed(*stream, max_size);
    if (!push) {
        shared->finish(handler::Failed{push.error()});
        co_return;
    }
    shared->finish(PushReceived{std::move(*push)});
}

}  // namespace

// Each handler gets its own Shared, so outcomes of one connection never reach another.
Handler::Handler(std::shared_ptr<const Config> config, PeerId remote_peer, Multiaddr observed_addr, std::vector<Multiaddr> listen_addrs)
    : config_(std::move(config)),
      remote_peer_(std::move(remote_peer)),
      observed_addr_(std::move(observed_addr)),
      listen_addrs_(std::move(listen_addrs)),
      shared_(std::make_shared<Shared>()) {}

// Coroutines still running finish against `shared_`, which they keep alive.
Handler::~Handler() { shared_->waker = rt::Waker(); }

// on_inbound_stream dispatches on these same two names and resets a stream with any other name.
std::vector<std::string> Handler::inbound_protocols() const {
    std::vector<std::string> out;
    out.push_back(config_->protocol);
    out.push_back(config_->push_protocol);
    return out;
}

// local_protocols_ and listen_addrs_ are the values last set through on_local_protocols and
// on_behaviour_command. observed_addr_ tells the remote how we see it.
Info Handler::local_info() const {
    return Info{config_->local_public_key, config_->protocol_version, config_->agent_version,
                listen_addrs_,           local_protocols_,          observed_addr_};
}

void Handler::on_inbound_stream(std::string protocol, ByteStreamPtr stream) {
    // Shared ownership lets both the coroutine and its StreamDeadline hold the stream.
    std::shared_ptr<ByteStream> s(std::move(stream));
    auto executor = s->get_executor();
    // The counter is raised before dispatch, and the branch for an unknown protocol undoes it. For
    // example, one unknown stream leaves active_streams where it was.
    ++shared_->active_streams;
    if (protocol == config_->protocol) {
        // Our Info is encoded when the stream is accepted. A later listen-address update does not
        // change an answer already in progress.
        rt::spawn_detached(executor, answer_request(shared_, s, frame_message(encode_info(local_info())),
                                                    config_->stream_timeout),
                           log::target::kIdentify);
    } else if (protocol == config_->push_protocol) {
        rt::spawn_detached(executor, read_push(shared_, s, remote_peer_, config_->max_message_size, config_->stream_timeout),
                           log::target::kIdentify);
    } else {
        --shared_->active_streams;
        s->reset();
    }
}

// Every outbound stream is an identify request, so the protocol name and the info are ignored.
// active_streams was already raised in poll when the stream was requested.
void Handler::on_outbound_stream(std::string, ByteStreamPtr stream, AnyValue) {
    std::shared_ptr<ByteStream> s(std::move(stream));
    auto executor = s->get_executor();
    rt::spawn_detached(executor, read_answer(shared_, s, remote_peer_, config_->max_message_size, config_->stream_timeout),
                           log::target::kIdentify);
}

// finish here lowers the count that poll raised for the stream that could not be opened.
void Handler::on_outbound_failure(AnyValue, p2p::Error error) {
    shared_->finish(handler::Failed{std::move(error).context("identify: opening a request stream")});
}

void Handler::on_behaviour_command(AnyValue command) {
    auto message = swarm::take_message<handler::FromBehaviour>(command);
    if (!message) return;
    // Other FromBehaviour messages are ignored. New addresses appear only in answers encoded after
    // this call.
    if (auto* update = std::get_if<handler::UpdateListenAddrs>(&*message)) listen_addrs_ = std::move(update->addresses);
}

void Handler::on_local_protocols(const std::vector<std::string>& protocols) { local_protocols_ = protocols; }

// The connection is kept open while any stream is running or being opened. An idle handler lets it
// close.
bool Handler::keep_alive() const { return shared_->active_streams > 0; }

// Identified and Pushed replace remote_info_ and report the remote's protocols to the swarm. Every
// event, those two included, then goes to the behaviour. So one Identified produces two queued
// actions.
void Handler::absorb(handler::ToBehaviour event) {
    if (auto* identified = std::get_if<handler::Identified>(&event)) {
        remote_info_ = identified->info;
        actions_.push_back(swarm::ReportRemoteProtocols{identified->info.protocols});
    } else if (auto* pushed = std::get_if<handler::Pushed>(&event)) {
        remote_info_ = pushed->info;
        actions_.push_back(swarm::ReportRemoteProtocols{pushed->info.protocols});
    }
    actions_.push_back(swarm::NotifyBehaviour{AnyValue(std::move(event))});
}

std::optional<swarm::HandlerAction> Handler::poll(swarm::HandlerContext& cx) {
    // The waker is refreshed on every call so a coroutine finishing later wakes the task that
    // polled last.
    shared_->waker = cx.waker;
    // The Delay is built here because the executor comes only with the context. request_due_
    // starts true, so the first poll opens a request without waiting a full interval.
    if (!next_request_) next_request_.emplace(cx.executor, config_->interval);
    // When the interval elapses, the delay is rearmed and polled once more so the waker is
    // registered for the next tick. With a 5-minute interval, the next request follows 5 minutes
    // later.
    if (next_request_->poll(cx.waker)) {
        request_due_ = true;
        next_request_->reset(config_->interval);
        next_request_->poll(cx.waker);
    }
    if (request_due_) {
        request_due_ = false;
        ++shared_->active_streams;  // the stream being opened keeps the connection too
        std::vector<std::string> protocols;
        protocols.push_back(config_->protocol);
        actions_.push_back(swarm::OpenStream{std::move(protocols), AnyValue(RequestInfo{})});
    }
    // All finished outcomes are turned into actions before any is returned. Outcomes queued later
    // are picked up by later polls.
    while (!shared_->done.empty()) {
        StreamOutcome outcome = std::move(shared_->done.front());
        shared_->done.pop_front();
        if (auto* push = std::get_if<PushReceived>(&outcome)) {
            // A push before any answer applies to what the peer id itself tells.
            std::optional<Info> base = remote_info_;
            if (!base) {
                auto key = push->push.public_key ? push->push.public_key : remote_peer_.extract_public_key();
                if (!key) {
                    absorb(handler::Failed{p2p::Error("identify: push from a peer whose key is unknown")});
                    continue;
                }
                // The base holds only the key and empty fields. apply_push then fills in whatever
                // the push carries.
                base = Info{*key, {}, {}, {}, {}, {}};
            }
            absorb(handler::Pushed{apply_push(std::move(*base), std::move(push->push))});
        } else if (auto* identified = std::get_if<handler::Identified>(&outcome)) {
            absorb(std::move(*identified));
        } else if (auto* sent = std::get_if<handler::Sent>(&outcome)) {
            absorb(*sent);
        } else {
            absorb(std::get<handler::Failed>(std::move(outcome)));
        }
    }
    // One action is returned per call, and the rest wait in actions_ for later calls.
    if (actions_.empty()) return std::nullopt;
    auto action = std::move(actions_.front());
    actions_.pop_front();
    return action;
}

}  // namespace p2p::identify
