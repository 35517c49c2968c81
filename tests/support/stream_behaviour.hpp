// A test-only behaviour: it echoes every inbound stream of its protocols and
// opens outbound streams on request, handing them to the test. Streams must be
// used on their own executor (the connection's strand).
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <deque>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "p2p/swarm/behaviour.hpp"

namespace vorn_test {

namespace asio = boost::asio;

// Event for a stream opened on request: `request` is the number the test passed to `open_stream`.
struct StreamOpened {
    p2p::PeerId peer;
    int request;
    std::shared_ptr<p2p::ByteStream> stream;
};
// Event for an open that failed, with the same request number.
struct StreamFailed {
    p2p::PeerId peer;
    int request;
    p2p::Error error;
};
using StreamEvent = std::variant<StreamOpened, StreamFailed>;

// Echoes until the remote closes its half, then closes ours.
inline asio::awaitable<void> echo_stream(std::shared_ptr<p2p::ByteStream> stream) {
    // Copies in blocks of up to 64 KiB.
    std::vector<std::uint8_t> buf(64 * 1024);
    for (;;) {
        auto n = co_await stream->read_some(buf);
        // A read error or a zero-length read (remote half closed) ends the loop. A failed write
        // returns without closing our half.
        if (!n || *n == 0) break;
        if (!co_await stream->write_all(std::span(buf).first(*n))) co_return;
    }
    (void)co_await stream->close_write();
}

// Inbound streams on this protocol are counted by `sink_stream` and not echoed.
inline constexpr const char* kSinkProtocol = "/test/sink/1.0.0";

// Reads until the remote closes its half, then answers the byte count as 8
// big-endian bytes (for throughput measurements).
inline asio::awaitable<void> sink_stream(std::shared_ptr<p2p::ByteStream> stream) {
    std::vector<std::uint8_t> buf(256 * 1024);
    std::uint64_t total = 0;
    for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n || *n == 0) break;
        total += *n;
    }
    std::vector<std::uint8_t> count(8);
    // Big-endian: byte 0 holds bits 56 to 63. A total of 300 is sent as 0,0,0,0,0,0,1,44.
    for (int i = 0; i < 8; ++i) count[i] = static_cast<std::uint8_t>(total >> (56 - 8 * i));
    (void)co_await stream->write_all(count);
    (void)co_await stream->close_write();
}

class StreamHandler final : public p2p::swarm::ConnectionHandler {
public:
    explicit StreamHandler(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

    // Command from `StreamBehaviour::open_stream`.
    struct Open {
        std::string protocol;
        int request;
    };
    // Notifications to the behaviour, matched there by type.
    struct Opened {
        int request;
        std::shared_ptr<p2p::ByteStream> stream;
    };
    struct Failed {
        int request;
        p2p::Error error;
    };

    std::vector<std::string> inbound_protocols() const override { return protocols_; }
    // The sink protocol gets `sink_stream` and every other protocol gets `echo_stream`, each
    // detached on the stream's own executor. The `shared_ptr` keeps the stream alive in the
    // coroutine.
    void on_inbound_stream(std::string protocol, p2p::ByteStreamPtr stream) override {
        std::shared_ptr<p2p::ByteStream> s(std::move(stream));
        if (protocol == kSinkProtocol)
            asio::co_spawn(s->get_executor(), sink_stream(s), asio::detached);
        else
            asio::co_spawn(s->get_executor(), echo_stream(s), asio::detached);
    }
    void on_outbound_stream(std::string, p2p::ByteStreamPtr stream, p2p::AnyValue info) override {
        // `info` is the request `int` set in `on_behaviour_command`; the pointer is used
        // unchecked.
        int request = *info.get_if<int>();
        out_.push_back(p2p::swarm::NotifyBehaviour{Opened{request, std::shared_ptr<p2p::ByteStream>(std::move(stream))}});
    }
    void on_outbound_failure(p2p::AnyValue info, p2p::Error error) override {
        out_.push_back(p2p::swarm::NotifyBehaviour{Failed{*info.get_if<int>(), std::move(error)}});
    }
    void on_behaviour_command(p2p::AnyValue command) override {
        auto* open = command.get_if<Open>();
        // One protocol per request; the request number goes out as the info and comes back in
        // `on_outbound_stream` or `on_outbound_failure`.
        out_.push_back(p2p::swarm::OpenStream{{open->protocol}, p2p::AnyValue(open->request)});
    }
    bool keep_alive() const override { return true; }
    // Actions are handed out one per poll, in the order they were queued.
    std::optional<p2p::swarm::HandlerAction> poll(p2p::swarm::HandlerContext&) override {
        if (out_.empty()) return std::nullopt;
        auto a = std::move(out_.front());
        out_.pop_front();
        return a;
    }

private:
    std::vector<std::string> protocols_;
    std::deque<p2p::swarm::HandlerAction> out_;
};

class StreamBehaviour final : public p2p::swarm::NetworkBehaviour<StreamEvent> {
public:
    explicit StreamBehaviour(std::vector<std::string> protocols) : protocols_(std::move(protocols)) {}

    void open_stream(const p2p::PeerId& peer, std::string protocol, int request) {
        // No connection is given in the `NotifyHandler`. Waking asks the swarm to poll again;
        // before the first poll `waker_` is still default-constructed.
        actions_.push_back(p2p::swarm::NotifyHandler{peer, std::nullopt, StreamHandler::Open{std::move(protocol), request}});
        waker_.wake();
    }

    p2p::Result<p2p::swarm::ConnectionHandlerPtr> new_handler(const p2p::swarm::NewConnection&) override {
        return p2p::swarm::ConnectionHandlerPtr(std::make_unique<StreamHandler>(protocols_));
    }
    void on_swarm_event(const p2p::swarm::FromSwarm&) override {}
    // Events other than `Opened` and `Failed` are ignored.
    void on_connection_handler_event(const p2p::PeerId& peer, p2p::swarm::ConnectionId, p2p::AnyValue event) override {
        if (auto* o = event.get_if<StreamHandler::Opened>())
            actions_.push_back(p2p::swarm::GenerateEvent<StreamEvent>{StreamOpened{peer, o->request, o->stream}});
        else if (auto* f = event.get_if<StreamHandler::Failed>())
            actions_.push_back(p2p::swarm::GenerateEvent<StreamEvent>{StreamFailed{peer, f->request, f->error}});
    }
    std::optional<p2p::swarm::ToSwarm<StreamEvent>> poll(p2p::swarm::PollContext& cx) override {
        // The latest waker is kept on every poll so that `open_stream` can wake the swarm later.
        waker_ = cx.waker;
        if (actions_.empty()) return std::nullopt;
        auto a = std::move(actions_.front());
        actions_.pop_front();
        return a;
    }

private:
    std::vector<std::string> protocols_;
    std::deque<p2p::swarm::ToSwarm<StreamEvent>> actions_;
    p2p::rt::Waker waker_;
};

}  // namespace vorn_test
