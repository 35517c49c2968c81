// The Kademlia connection handler on scripted streams, without a swarm: how
// many inbound requests of one stream it lets wait for the behaviour.
#include "p2p/protocols/kad/handler.hpp"

#include <gtest/gtest.h>

#include "p2p/protocols/kad/framing.hpp"
#include "tests/support/handler_driver.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

using namespace p2p::kad;

constexpr const char* kProtocol = "/test/kad/1.0.0";

struct Fixture {
    // The 16 * 1024 here matches the frame limit used to encode the flood below.
    Fixture() : handler(HandlerSettings{{kProtocol}, 16 * 1024, std::chrono::seconds(10), 4, true}), driver(io, handler) {}

    // A stream whose scripted bytes come from input. hang_at_end keeps it open once they are used
    // up. The log shows what the handler wrote or reset.
    std::shared_ptr<p2p::testing::StreamLog> inbound(std::vector<std::uint8_t> input) {
        auto stream = std::make_unique<p2p::testing::MemoryStream>(driver.executor(), std::move(input), 4096,
                                                                  /*hang_at_end=*/true);
        auto log = stream->log();
        handler.on_inbound_stream(kProtocol, std::move(stream));
        return log;
    }
    std::vector<handler::InboundRequest*> requests() { return driver.events_of<handler::ToBehaviour, handler::InboundRequest>(); }
    // Runs everything that is ready, then stops: the scripted stream answers at once.
    void settle() {
        // Takes the handler's actions, then runs the io handlers that are ready. restart is needed
        // because poll leaves io stopped once it runs dry. The loop ends when io ran nothing, and
        // the 100'000 cap bounds a loop that would never settle.
        p2p::swarm::HandlerContext cx{p2p::rt::Waker(), io.get_executor()};
        for (int i = 0; i < 100'000; ++i) {
            while (auto action = handler.poll(cx)) driver.actions.push_back(std::move(*action));
            io.restart();
            if (io.poll() == 0) break;
        }
    }

    boost::asio::io_context io;
    Handler handler;
    vorn_test::HandlerDriver driver;
};

// count copies of one ADD_PROVIDER frame, back to back on a single stream. Each copy names the
// same random provider.
std::vector<std::uint8_t> add_provider_flood(std::size_t count) {
    Message m;
    m.type = MessageType::add_provider;
    m.key = Bytes{1, 2, 3};
    m.provider_peers.push_back(KadPeer{p2p::PeerId::random(), {}, ConnectionType::connected});
    auto frame = encode_frame(m, 16 * 1024);
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), frame->begin(), frame->end());
    return out;
}

TEST(KadHandler, AddProviderFloodOnOneStreamWaitsForTheBehaviour) {
    Fixture f;
    auto log = f.inbound(add_provider_flood(1000));
    f.settle();
    ASSERT_EQ(f.requests().size(), 1u) << "one request at a time until the behaviour took it in";

    // Each acknowledgement lets exactly one more through.
    for (std::size_t taken = 1; taken <= 3; ++taken) {
        // Acknowledges the newest request by its id, which the handler waits for before reading
        // the stream's next one.
        f.handler.on_behaviour_command(p2p::AnyValue(handler::FromBehaviour{handler::InboundHandled{f.requests().back()->request_id}}));
        f.settle();
        ASSERT_EQ(f.requests().size(), taken + 1);
        EXPECT_EQ(f.requests().back()->message.type, MessageType::add_provider);
    }
    // A flood held back this way is neither reset nor answered.
    EXPECT_FALSE(log->was_reset);
    EXPECT_TRUE(log->written.empty()) << "ADD_PROVIDER has no answer on the wire";
}

}  // namespace
