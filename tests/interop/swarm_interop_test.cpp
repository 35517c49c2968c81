// Our swarm against js-libp2p (TCP + Noise + Yamux + multistream-select), both
// directions, on 127.0.0.1.
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <random>

#include "tests/support/js_peer.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;
using Event = Harness::Event;
namespace ev = p2p::swarm::event;

constexpr const char* kEcho = "/test/echo/1.0.0";
constexpr const char* kPing = "/ipfs/ping/1.0.0";

// The same n and seed always produce the same bytes, so data sent on a stream can be compared with
// what comes back.
std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Writes `data`, half-closes, reads everything back.
asio::awaitable<std::vector<std::uint8_t>> exchange(std::shared_ptr<p2p::ByteStream> stream,
                                                    std::vector<std::uint8_t> data) {
    // The writer half-closes after writing, which tells the echo side that the input is over so it
    // can finish.
    auto writer = [&]() -> asio::awaitable<bool> {
        if (!co_await stream->write_all(data)) co_return false;
        co_return (co_await stream->close_write()).ok();
    };
    auto reader = [&]() -> asio::awaitable<std::vector<std::uint8_t>> {
        // Up to 1024 bytes beyond the sent size are read, so an echo that returns too much shows
        // up as a mismatch and does not fail the read.
        auto all = co_await p2p::read_to_end(*stream, data.size() + 1024);
        co_return all ? std::move(*all) : std::vector<std::uint8_t>{};
    };
    // Writing and reading run concurrently, so the echoed data keeps draining while a 1 MiB write
    // is still in progress.
    auto [ok, back] = co_await (writer() && reader());
    // A failed write yields an empty result, even if some bytes were read back.
    if (!ok) co_return std::vector<std::uint8_t>{};
    co_return back;
}

std::unique_ptr<Harness> make_harness() {
    return std::make_unique<Harness>(
        std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{kEcho}));
}

std::optional<vorn_test::JsPeer> start_js() {
    auto js = vorn_test::JsPeer::start("peer.mjs");
    if (!js) ADD_FAILURE() << "could not start the js-libp2p peer (node and tests/interop/node_modules needed)";
    return js;
}

// Writes `payload` and reads as many bytes back (the ping protocol).
asio::awaitable<std::vector<std::uint8_t>> ping_once(std::shared_ptr<p2p::ByteStream> s,
                                                     std::vector<std::uint8_t> payload) {
    if (!co_await s->write_all(payload)) co_return std::vector<std::uint8_t>{};
    std::vector<std::uint8_t> got(payload.size());
    if (!co_await p2p::read_exact(*s, got)) co_return std::vector<std::uint8_t>{};
    // The ping stream is reset after one round trip, not closed.
    s->reset();
    co_return got;
}

asio::awaitable<void> write_then_reset(std::shared_ptr<p2p::ByteStream> s) {
    (void)co_await s->write_all(random_bytes(1000, 1));
    s->reset();
}

bool established_with(const Event& e, const std::string& peer) {
    auto* est = std::get_if<ev::ConnectionEstablished>(&e);
    return est && est->peer.to_string() == peer;
}

// Opens `count` streams on `protocol` to `peer` and returns them.
std::vector<std::shared_ptr<p2p::ByteStream>> open_streams(Harness& h, const p2p::PeerId& peer,
                                                           const std::string& protocol, int count) {
    h.with_swarm([&](Harness::Swarm& s) {
        // Each stream request is tagged with its index, which the StreamOpened event carries back
        // as request.
        for (int i = 0; i < count; ++i) s.behaviour().open_stream(peer, protocol, i);
        return 0;
    });
    std::vector<std::shared_ptr<p2p::ByteStream>> out(count);
    // One behaviour event is awaited per request. Events other than StreamOpened leave their slot
    // null, and a timeout stops the loop with the remaining slots null.
    for (int i = 0; i < count; ++i) {
        auto e = h.wait_for([](const Event& e) {
            auto* b = std::get_if<ev::Behaviour<vorn_test::StreamEvent>>(&e);
            return b != nullptr;
        });
        if (!e) break;
        auto& be = std::get<ev::Behaviour<vorn_test::StreamEvent>>(*e).event;
        // Streams can open in any order, so each is stored at the index of the request that opened
        // it.
        if (auto* opened = std::get_if<vorn_test::StreamOpened>(&be)) out[opened->request] = opened->stream;
    }
    return out;
}

TEST(SwarmInterop, JsDialsUsAndEchoesFiftyStreamsOfOneMebibyte) {
    auto js = start_js();
    // start_js has already recorded the failure, so the test just returns.
    if (!js) return;
    auto us = make_harness();
    auto addr = us->listen();

    auto dialled = js->call({{"cmd", "dial"}, {"addr", addr.to_string()}});
    ASSERT_TRUE(dialled && (*dialled)["ok"].get<bool>()) << (dialled ? dialled->dump() : "no reply");
    EXPECT_EQ((*dialled)["peer"], us->peer_id().to_string());  // js sees our peer id
    ASSERT_TRUE(us->wait_for([&](const Event& e) { return established_with(e, js->peer_id); }));

    // 1 << 20 is 1,048,576 bytes on each of the 50 streams, hence the 120 s timeout for js's
    // reply.
    auto echoed = js->call({{"cmd", "echo"}, {"addr", addr.to_string()}, {"streams", 50}, {"bytes", 1 << 20}},
                           std::chrono::seconds(120));
    ASSERT_TRUE(echoed) << "no reply from js";
    EXPECT_TRUE((*echoed)["ok"].get<bool>()) << echoed->dump();
}

TEST(SwarmInterop, WeDialJsAndEchoFiftyStreamsAndPing) {
    auto js = start_js();
    if (!js) return;
    auto us = make_harness();
    auto js_addr = *p2p::Multiaddr::from_string(js->addrs.at(0));
    // The first js address ends in /p2p, which gives js's peer id to open streams towards.
    auto js_peer = *js_addr.peer_id();
    ASSERT_TRUE(us->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(js_addr)); }));
    ASSERT_TRUE(us->wait_for([&](const Event& e) { return established_with(e, js->peer_id); }));

    auto streams = open_streams(*us, js_peer, kEcho, 50);
    std::vector<std::future<std::vector<std::uint8_t>>> results;
    std::vector<std::vector<std::uint8_t>> sent;
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(streams[i]) << "stream " << i << " did not open";
        // Seeding with the stream index gives each stream distinct data, so any mix-up between
        // streams fails the comparison.
        sent.push_back(random_bytes(1 << 20, i));
        // Each exchange runs on its stream's executor, and the future lets this thread wait for
        // it.
        results.push_back(asio::co_spawn(streams[i]->get_executor(), exchange(streams[i], sent.back()), asio::use_future));
    }
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(results[i].wait_for(std::chrono::seconds(120)), std::future_status::ready);
        EXPECT_EQ(results[i].get(), sent[i]) << "stream " << i;
    }

    // js's ping protocol answers 32 bytes with the same 32 bytes.
    auto ping = open_streams(*us, js_peer, kPing, 1);
    ASSERT_TRUE(ping[0]);
    auto payload = random_bytes(32, 99);
    auto back = asio::co_spawn(ping[0]->get_executor(), ping_once(ping[0], payload), asio::use_future);
    ASSERT_EQ(back.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(back.get(), payload);
}

TEST(SwarmInterop, StreamResetsEitherWayLeaveTheConnectionUsable) {
    auto js = start_js();
    if (!js) return;
    auto us = make_harness();
    auto addr = us->listen();
    // Only the presence of js's reply is checked for this dial. The connection is confirmed by the
    // event awaited on the next line.
    ASSERT_TRUE(js->call({{"cmd", "dial"}, {"addr", addr.to_string()}}));
    ASSERT_TRUE(us->wait_for([&](const Event& e) { return established_with(e, js->peer_id); }));

    // js resets a stream to our echo handler in the middle.
    auto reset = js->call({{"cmd", "reset"}, {"addr", addr.to_string()}});
    ASSERT_TRUE(reset && (*reset)["ok"].get<bool>());
    // We reset one towards js's echo handler.
    auto js_peer = *p2p::PeerId::from_base58(js->peer_id);
    auto ours = open_streams(*us, js_peer, kEcho, 1);
    ASSERT_TRUE(ours[0]);
    auto done = asio::co_spawn(ours[0]->get_executor(), write_then_reset(ours[0]), asio::use_future);
    // The reset only has to complete within 10 s. Nothing is read back from this stream.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);

    // Both directions still work on the same connection.
    auto echoed = js->call({{"cmd", "echo"}, {"addr", addr.to_string()}, {"streams", 3}, {"bytes", 10000}});
    ASSERT_TRUE(echoed);
    EXPECT_TRUE((*echoed)["ok"].get<bool>()) << echoed->dump();
    auto again = open_streams(*us, js_peer, kEcho, 1);
    ASSERT_TRUE(again[0]);
    auto data = random_bytes(5000, 7);
    auto back = asio::co_spawn(again[0]->get_executor(), exchange(again[0], data), asio::use_future);
    ASSERT_EQ(back.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(back.get(), data);
}

TEST(SwarmInterop, DialWithWrongPeerIdIsRefused) {
    auto js = start_js();
    if (!js) return;
    auto us = make_harness();
    auto js_addr = *p2p::Multiaddr::from_string(js->addrs.at(0));
    // js's /p2p component is replaced with a random peer id, so the address points at js but names
    // someone else.
    js_addr.pop();
    auto wrong = *js_addr.with_p2p(p2p::PeerId::random());
    // The dial call itself is expected to succeed. The refusal only arrives later as an event.
    ASSERT_TRUE(us->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(wrong)); }));
    // Waits for whichever comes first, an error or an established connection, so that a wrongly
    // accepted connection is caught as well.
    auto e = us->wait_for([](const Event& e) {
        return std::holds_alternative<ev::OutgoingConnectionError>(e) || std::holds_alternative<ev::ConnectionEstablished>(e);
    });
    ASSERT_TRUE(e);
    EXPECT_TRUE(std::holds_alternative<ev::OutgoingConnectionError>(*e));
}

}  // namespace
