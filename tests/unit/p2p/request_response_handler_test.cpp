// The request-response connection handler on scripted streams, without a swarm.
#include "p2p/protocols/request_response/handler.hpp"

#include <gtest/gtest.h>

#include "p2p/stream/stream_errors.hpp"
#include "tests/support/handler_driver.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"
#include "tests/support/text_codec.hpp"

namespace {

namespace rr = p2p::request_response;
using Handler = rr::Handler<vorn_test::TextCodec>;
using Config = rr::Config<vorn_test::TextCodec>;
using Event = Handler::ToBehaviour;
using InboundRequest = rr::handler::InboundRequest<std::string, std::string>;
using ResponseReceived = rr::handler::ResponseReceived<std::string>;

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Only `protocols` is overwritten, so the caller's timeouts and limits survive; request ids come
// from an atomic counter, shared through a pointer and starting at 1.
std::unique_ptr<Handler> make_handler(Config config = {}) {
    config.protocols = {{"/test/rr/1", rr::ProtocolSupport::full}};
    return std::make_unique<Handler>(std::make_shared<const Config>(std::move(config)),
                                     std::make_shared<std::atomic<rr::RequestId>>(1));
}

struct Fixture {
    // `io` is declared before `driver`, so it exists when the driver is built, and `owned` before
    // `handler`, which refers to it.
    explicit Fixture(Config config = {}) : owned(make_handler(config)), handler(*owned), driver(io, handler) {}

    // An inbound stream carrying `input`; `hang` keeps it open after the input.
    std::shared_ptr<p2p::testing::StreamLog> inbound(std::string_view input, bool hang = false) {
        // Input comes in 7-byte reads; the log is shared so the test can inspect the stream after
        // the handler owns it.
        auto stream = std::make_unique<p2p::testing::MemoryStream>(driver.executor(), bytes(input), 7, hang);
        auto log = stream->log();
        handler.on_inbound_stream("/test/rr/1", std::move(stream));
        return log;
    }
    template <class T>
    std::vector<T*> of() {
        // Events of type T that the handler has reported to the behaviour so far.
        return driver.events_of<Event, T>();
    }
    void request(rr::RequestId id, std::string text) {
        // Wraps an outbound request as the behaviour's command.
        handler.on_behaviour_command(
            p2p::AnyValue(Handler::FromBehaviour{rr::handler::OutboundRequest<std::string>{id, std::move(text)}}));
    }

    boost::asio::io_context io;
    std::unique_ptr<Handler> owned;
    Handler& handler;
    vorn_test::HandlerDriver driver;
};

TEST(RequestResponseHandler, AnswersAnInboundRequestThroughItsChannel) {
    Fixture f;
    auto log = f.inbound("ping");
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<InboundRequest>().empty(); }));
    auto* request = f.of<InboundRequest>()[0];
    EXPECT_EQ(request->request, "ping");
    // The channel is open while the handler and the exchange are alive.
    EXPECT_TRUE(request->channel.is_open());
    // An accepted send returns nothing; a send that fails gives the response back.
    EXPECT_FALSE(std::move(request->channel).send("pong"));
    rr::RequestId id = request->id;  // `request` points into actions that driving may move

    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<rr::handler::ResponseSent>().empty(); }));
    EXPECT_EQ(f.of<rr::handler::ResponseSent>()[0]->id, id);
    // The response is written and the write half is closed, not reset.
    EXPECT_EQ(log->written, bytes("pong"));
    EXPECT_TRUE(log->write_closed);
    EXPECT_FALSE(log->was_reset);
}

TEST(RequestResponseHandler, ADroppedChannelEndsTheExchangeAsOmitted) {
    Fixture f;
    auto log = f.inbound("ping");
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<InboundRequest>().empty(); }));
    { auto channel = std::move(f.of<InboundRequest>()[0]->channel); }
    // The block above moved the channel out and destroyed it unsent, which the handler reports as
    // a response omission, with the stream reset.
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<rr::handler::InboundFailed>().empty(); }));
    EXPECT_EQ(f.of<rr::handler::InboundFailed>()[0]->error.kind, rr::FailureKind::response_omission);
    EXPECT_TRUE(log->was_reset);
}

TEST(RequestResponseHandler, InboundRequestsTimeOutWhileReadingAndWhileWaitingForTheAnswer) {
    Config config;
    config.request_timeout = std::chrono::milliseconds(100);
    Fixture f(config);
    // Hangs after its input, so the read never completes.
    auto reading = f.inbound("never ends", /*hang=*/true);
    // Read completely, but its channel is never used, so it times out while waiting for the
    // answer.
    auto answered_late = f.inbound("ping");
    ASSERT_TRUE(f.driver.drive_until([&] { return f.of<rr::handler::InboundFailed>().size() == 2; }));
    for (auto* failed : f.of<rr::handler::InboundFailed>())
        EXPECT_EQ(failed->error.kind, rr::FailureKind::timeout) << failed->error.describe();
    EXPECT_TRUE(reading->was_reset);
    EXPECT_TRUE(answered_late->was_reset);

    // The channel of the timed-out request reports that it is gone and gives the response back.
    auto requests = f.of<InboundRequest>();
    // Only the completely read stream produced a request.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_FALSE(requests[0]->channel.is_open());
    // The late response is given back because the exchange is gone.
    EXPECT_EQ(std::move(requests[0]->channel).send("late"), std::optional<std::string>("late"));
}

TEST(RequestResponseHandler, ChannelsOfADestroyedHandlerReportThatTheyAreGone) {
    Fixture f;
    f.inbound("ping");
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<InboundRequest>().empty(); }));
    auto channel = std::move(f.of<InboundRequest>()[0]->channel);
    EXPECT_TRUE(channel.is_open());
    // Destroying the handler closes this channel, which the test still holds.
    f.owned.reset();  // the connection ended
    EXPECT_FALSE(channel.is_open());
    // The closed channel gives the response back.
    EXPECT_EQ(std::move(channel).send("pong"), std::optional<std::string>("pong"));
}

TEST(RequestResponseHandler, SendsARequestAndReportsItsResponse) {
    Fixture f;
    f.request(7, "hello");
    // The request first asks for a stream to be opened.
    ASSERT_TRUE(f.driver.drive_until([&] { return f.driver.opened().size() == 1; }));
    auto* open = f.driver.opened()[0];
    EXPECT_EQ(open->protocols, std::vector<std::string>{"/test/rr/1"});
    // A pending request keeps the connection alive.
    EXPECT_TRUE(f.handler.keep_alive());

    // Its input is the response the peer sends back.
    auto stream = std::make_unique<p2p::testing::MemoryStream>(f.driver.executor(), bytes("world"));
    auto log = stream->log();
    // The info returned with the open request ties this stream to request 7.
    f.handler.on_outbound_stream("/test/rr/1", std::move(stream), std::move(open->info));
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<ResponseReceived>().empty(); }));
    auto* received = f.of<ResponseReceived>()[0];
    EXPECT_EQ(received->id, 7u);
    EXPECT_EQ(received->response, "world");
    EXPECT_EQ(log->written, bytes("hello"));
    EXPECT_TRUE(log->write_closed);
    // With the exchange done, nothing keeps the connection alive.
    EXPECT_FALSE(f.handler.keep_alive());
}

TEST(RequestResponseHandler, OutboundRequestsFailByKind) {
    Config config;
    config.request_timeout = std::chrono::milliseconds(100);
    Fixture f(config);
    f.request(1, "unanswered");     // stream opens, the answer never comes
    f.request(2, "never opens");    // the stream is never negotiated
    f.request(3, "unsupported");    // negotiation finds no common protocol
    f.request(4, "only the text");  // a failure that merely reads like one
    // All four ask for streams before any outcome is given.
    ASSERT_TRUE(f.driver.drive_until([&] { return f.driver.opened().size() == 4; }));
    // (Taken out now: driving on adds actions and moves the old ones.)
    std::vector<p2p::AnyValue> infos;
    for (auto* open : f.driver.opened()) infos.push_back(std::move(open->info));
    // Request 1 gets a stream that never answers.
    f.handler.on_outbound_stream("/test/rr/1",
                                 std::make_unique<p2p::testing::MemoryStream>(f.driver.executor(), bytes(""), 7, true),
                                 std::move(infos[0]));
    // The kind is told by the code, wherever the context put the text.
    f.handler.on_outbound_failure(
        std::move(infos[2]),
        p2p::stream_error(p2p::StreamError::unsupported, "every proposal refused").context("opening a stream"));
    // Request 3's failure above carries the `unsupported` code under an added context, while
    // request 4's has only text, so with no code it counts as I/O.
    f.handler.on_outbound_failure(std::move(infos[3]), p2p::Error("peer wrote: no protocol in common"));
    using Failed = rr::handler::OutboundFailed;
    // Request 2 gets neither a stream nor a failure, so only its timeout ends it.
    ASSERT_TRUE(f.driver.drive_until([&] { return f.of<Failed>().size() == 4; }));
    std::map<rr::RequestId, rr::FailureKind> kinds;
    for (auto* e : f.of<Failed>()) kinds[e->id] = e->error.kind;
    EXPECT_EQ(kinds[1], rr::FailureKind::timeout);
    EXPECT_EQ(kinds[2], rr::FailureKind::timeout);
    EXPECT_EQ(kinds[3], rr::FailureKind::unsupported_protocols);
    EXPECT_EQ(kinds[4], rr::FailureKind::io);

    // A stream negotiated after its request timed out is reset at once.
    auto late = std::make_unique<p2p::testing::MemoryStream>(f.driver.executor(), bytes(""));
    auto log = late->log();
    // Checked without driving, so the reset happens within the call itself.
    f.handler.on_outbound_stream("/test/rr/1", std::move(late), std::move(infos[1]));
    EXPECT_TRUE(log->was_reset);
}

// The open request's info carries its request id.
rr::RequestId request_id_of(p2p::swarm::OpenStream* open) { return *open->info.get_if<rr::RequestId>(); }

// Requests over a stream limit wait, in order, and start as streams come free.
TEST(RequestResponseHandler, RequestsOverAStreamLimitWaitForAFreeStreamInOrder) {
    // 60 held plus 40 opened make 100 streams, and with no inbound load 64 outbound open; either
    // limit holds the last request back.
    struct Case {
        const char* name;
        int held_inbound;  // inbound streams that never finish
        int requests;
        std::size_t opened_at_once;
    };
    const Case cases[] = {
        {"a hundred streams in all", 60, 41, 40},
        {"sixty-four of our requests", 0, 65, 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        std::vector<std::shared_ptr<p2p::testing::StreamLog>> logs;
        for (int i = 0; i < c.held_inbound; ++i) logs.push_back(f.inbound("held open", /*hang=*/true));
        for (int id = 1; id <= c.requests; ++id) f.request(id, "req");
        // Drives until enough are open, then checks that no more than that opened.
        ASSERT_TRUE(f.driver.drive_until([&] { return f.driver.opened().size() >= c.opened_at_once; }));
        ASSERT_EQ(f.driver.opened().size(), c.opened_at_once);
        // Waiting requests produce no events at all, failures or otherwise.
        EXPECT_TRUE(f.driver.events<Event>().empty()) << "nothing fails";
        // Streams open for ids 1 upward, in order.
        for (std::size_t i = 0; i < c.opened_at_once; ++i) EXPECT_EQ(request_id_of(f.driver.opened()[i]), i + 1);
        if (c.held_inbound > 0) {
            // At the limit a new inbound stream is reset, and the held ones are left untouched.
            auto extra = f.inbound("one too many");  // inbound streams over the limit are still dropped
            EXPECT_TRUE(extra->was_reset);
            for (const auto& log : logs) EXPECT_FALSE(log->was_reset);
        }

        // One exchange ends: the oldest waiting request takes its stream.
        f.handler.on_outbound_stream("/test/rr/1",
                                     std::make_unique<p2p::testing::MemoryStream>(f.driver.executor(), bytes("ok")),
                                     std::move(f.driver.opened()[0]->info));
        // Completing request 1 frees a stream, and the one waiting request, the last id, opens
        // next.
        ASSERT_TRUE(f.driver.drive_until([&] { return f.driver.opened().size() > c.opened_at_once; }));
        ASSERT_EQ(f.driver.opened().size(), c.opened_at_once + 1);
        EXPECT_EQ(request_id_of(f.driver.opened().back()), static_cast<rr::RequestId>(c.requests));
        EXPECT_EQ(f.of<ResponseReceived>().size(), 1u);
        EXPECT_TRUE(f.of<rr::handler::OutboundFailed>().empty());
    }
}

TEST(RequestResponseHandler, ARequestOverAFullWaitQueueFailsAtOnce) {
    Config config;
    config.max_concurrent_outbound_streams = 2;
    config.max_queued_requests = 3;
    Fixture f(config);
    // Ids 1 and 2 open streams, 3 to 5 wait, and 6 and 7 find the queue full.
    for (rr::RequestId id = 1; id <= 7; ++id) f.request(id, "req");  // 2 on streams, 3 waiting, 2 over
    using Failed = rr::handler::OutboundFailed;
    ASSERT_TRUE(f.driver.drive_until([&] { return f.of<Failed>().size() == 2; }));
    EXPECT_EQ(f.driver.opened().size(), 2u);
    // Only the two over the queue fail, each with `queue_full`.
    for (auto* failed : f.of<Failed>()) {
        EXPECT_TRUE(failed->id == 6 || failed->id == 7) << failed->id;
        EXPECT_EQ(failed->error.kind, rr::FailureKind::queue_full) << failed->error.describe();
    }

    // The waiting ones are still sent, in order, and answered.
    std::vector<rr::RequestId> sent;
    // Each answered request frees a stream for the next waiting one, so openings follow ids 1 to
    // 5.
    for (std::size_t answered = 0; answered < 5; ++answered) {
        ASSERT_GT(f.driver.opened().size(), answered);
        sent.push_back(request_id_of(f.driver.opened()[answered]));
        f.handler.on_outbound_stream(
            "/test/rr/1", std::make_unique<p2p::testing::MemoryStream>(f.driver.executor(), bytes("ok")),
            std::move(f.driver.opened()[answered]->info));
        ASSERT_TRUE(f.driver.drive_until([&] { return f.of<ResponseReceived>().size() == answered + 1; }));
    }
    // Five streams in all: the failed requests are never sent.
    EXPECT_EQ(f.driver.opened().size(), 5u);
    EXPECT_EQ(sent, (std::vector<rr::RequestId>{1, 2, 3, 4, 5}));
    EXPECT_EQ(f.of<Failed>().size(), 2u);
    // With every request answered or failed, nothing keeps the connection alive.
    EXPECT_FALSE(f.handler.keep_alive());
}

}  // namespace
