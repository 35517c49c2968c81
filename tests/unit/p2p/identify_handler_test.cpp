// The identify connection handler on scripted streams, without a swarm.
#include "p2p/protocols/identify/handler.hpp"

#include <gtest/gtest.h>

#include "p2p/stream/length_prefixed.hpp"
#include "tests/support/handler_driver.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

namespace id = p2p::identify;
using Identified = id::handler::Identified;
using Pushed = id::handler::Pushed;
using Failed = id::handler::Failed;
using Sent = id::handler::Sent;

// Parses a multiaddr from text and dereferences the result without checking it, so every literal
// these tests pass must parse.
p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::from_string(text); }

// Wraps a body with the shared length-prefixed codec, giving the bytes a peer sends as one
// identify message.
std::vector<std::uint8_t> frame_message(const std::vector<std::uint8_t>& body) {
    std::vector<std::uint8_t> framed;
    p2p::append_length_prefixed(framed, body);
    return framed;
}

struct Fixture {
    Fixture()
        : local(p2p::Ed25519Keypair::generate()),
          remote(p2p::Ed25519Keypair::generate()),
          remote_id(p2p::PeerId::from_public_key(remote.public_key())),
          config(std::make_shared<const id::Config>(id::Config{.local_public_key = local.public_key(),
                                                               .protocol_version = "/test/id/1.0.0"})),
          handler(config, remote_id, addr("/ip4/10.1.2.3/tcp/5555"), {addr("/ip4/127.0.0.1/tcp/4001")}),
          driver(io, handler) {}

    template <class T>
    std::vector<T*> of() {
        // The handler's reported events of alternative T, as the driver collected them from its
        // polls.
        return driver.events_of<id::handler::ToBehaviour, T>();
    }

    // The remote's answer. Its key is the one remote_id came from, so it matches the connection's
    // peer. The last field is the address the remote saw us at.
    id::Info remote_info() const {
        return id::Info{remote.public_key(), "/test/id/1.0.0", "js-libp2p/3.5.2",
                        {addr("/ip4/127.0.0.1/tcp/4002")}, {"/ipfs/id/1.0.0", "/test/kad/1.0.0"}, addr("/ip4/127.0.0.1/tcp/4001")};
    }

    // Waits until the handler asks to open an outbound stream and checks that it asks only for
    // identify. It then hands over a memory stream preloaded with framed as the remote's reply.
    // The returned log records what the handler wrote and whether it closed the write side.
    std::shared_ptr<p2p::testing::StreamLog> answer_with(std::vector<std::uint8_t> framed) {
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. If no request appears, at(0) throws.
        EXPECT_TRUE(driver.drive_until([&] { return !driver.opened().empty(); }));
        auto* open = driver.opened().at(0);
        EXPECT_EQ(open->protocols, std::vector<std::string>{"/ipfs/id/1.0.0"});
        auto stream = std::make_unique<p2p::testing::MemoryStream>(io.get_executor(), std::move(framed));
        auto log = stream->log();
        // Passes back the info the open request carried, along with the stream that answers it.
        handler.on_outbound_stream("/ipfs/id/1.0.0", std::move(stream), std::move(open->info));
        return log;
    }

    p2p::Ed25519Keypair local;
    p2p::Ed25519Keypair remote;
    p2p::PeerId remote_id;
    std::shared_ptr<const id::Config> config;
    boost::asio::io_context io;
    id::Handler handler;
    vorn_test::HandlerDriver driver;
};

TEST(IdentifyHandler, AnswersARequestWithOurInformation) {
    Fixture f;
    f.handler.on_local_protocols({"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/test/kad/1.0.0"});
    f.handler.on_behaviour_command(p2p::AnyValue(id::handler::FromBehaviour{id::handler::UpdateListenAddrs{{addr("/ip4/192.168.0.5/tcp/4001")}}}));
    // Empty input: the remote asks just by opening the stream and sends nothing.
    auto stream = std::make_unique<p2p::testing::MemoryStream>(f.io.get_executor(), std::vector<std::uint8_t>{});
    auto log = stream->log();
    f.handler.on_inbound_stream("/ipfs/id/1.0.0", std::move(stream));
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<Sent>().empty(); }));
    EXPECT_TRUE(log->write_closed);

    // Reads back what the handler wrote through a fresh stream, so the frame is checked by the
    // same codec a peer would use.
    p2p::testing::MemoryStream reread(f.io.get_executor(), log->written);
    auto body = vorn_test::run_coroutine(f.io, p2p::read_length_prefixed(reread, 4096));
    ASSERT_TRUE(body);
    // The outer result is the read's success. The inner one is whether a message was there at all.
    ASSERT_TRUE(*body);
    auto info = id::decode_info(**body);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->public_key, f.local.public_key());
    EXPECT_EQ(info->protocol_version, "/test/id/1.0.0");
    EXPECT_EQ(info->agent_version, "libp2p-cpp20/0.1.1");
    EXPECT_EQ(info->agent_version.size(), 18u);
    EXPECT_EQ(info->listen_addrs, std::vector<p2p::Multiaddr>{addr("/ip4/192.168.0.5/tcp/4001")});
    // The observed address is the remote address the handler was built with.
    EXPECT_EQ(info->observed_addr, addr("/ip4/10.1.2.3/tcp/5555"));
    EXPECT_EQ(info->protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0", "/test/kad/1.0.0"}));
}

TEST(IdentifyHandler, AsksAtOnceAndReportsTheAnswerAndTheRemoteProtocols) {
    Fixture f;
    auto log = f.answer_with(frame_message(id::encode_info(f.remote_info())));
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<Identified>().empty(); }));
    EXPECT_EQ(f.of<Identified>()[0]->info, f.remote_info());
    EXPECT_TRUE(log->write_closed);
    // Looks through the swarm actions the driver collected for the protocol report. The last
    // matching report decides.
    bool reported = false;
    for (auto& a : f.driver.actions)
        if (auto* r = std::get_if<p2p::swarm::ReportRemoteProtocols>(&a))
            reported = r->protocols == f.remote_info().protocols;
    EXPECT_TRUE(reported);
    // Exactly one request until the interval passes.
    EXPECT_EQ(f.driver.opened().size(), 1u);
}

// Each case gets a fresh fixture, so one refusal leaves no state behind for the next case.
TEST(IdentifyHandler, RefusesAnswersThatAreOversizedMalformedOrForAnotherKey) {
    struct Case {
        std::string name;
        std::function<std::vector<std::uint8_t>(Fixture&)> answer;
    };
    const Case cases[] = {
        {"another peer's key",
         [](Fixture& f) {
             auto info = f.remote_info();
             // A valid key, but not the one remote_id came from.
             info.public_key = p2p::Ed25519Keypair::generate().public_key();
             return frame_message(id::encode_info(info));
         }},
        {"over 4096 bytes",
         [](Fixture& f) {
             auto info = f.remote_info();
             // A 5000-byte agent string alone pushes the body past the 4096-byte read limit.
             info.agent_version.assign(5000, 'a');
             return frame_message(id::encode_info(info));
         }},
        {"not protobuf",
         [](Fixture&) {
             return frame_message(std::vector<std::uint8_t>{0x0A, 0x7F});
         }},
        {"stream ends at once", [](Fixture&) { return std::vector<std::uint8_t>{}; }},
    };
    for (const auto& c : cases) {
        Fixture f;
        f.answer_with(c.answer(f));
        ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<Failed>().empty(); })) << c.name;
        EXPECT_TRUE(f.of<Identified>().empty()) << c.name;
    }
}

TEST(IdentifyHandler, AppliesAPushToWhatItKnows) {
    Fixture f;
    f.answer_with(frame_message(id::encode_info(f.remote_info())));
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<Identified>().empty(); }));

    id::Info update = f.remote_info();
    update.listen_addrs = {addr("/ip4/127.0.0.1/tcp/4999")};
    update.protocols = {"/ipfs/id/1.0.0", "/new/1.0.0"};
    auto push =
        std::make_unique<p2p::testing::MemoryStream>(f.io.get_executor(), frame_message(id::encode_info(update)));
    // A push arrives on an inbound stream under the push protocol, not as an answer to our
    // request.
    f.handler.on_inbound_stream("/ipfs/id/push/1.0.0", std::move(push));
    ASSERT_TRUE(f.driver.drive_until([&] { return !f.of<Pushed>().empty(); }));
    EXPECT_EQ(f.of<Pushed>()[0]->info.listen_addrs, update.listen_addrs);
    EXPECT_EQ(f.of<Pushed>()[0]->info.protocols, update.protocols);
    EXPECT_EQ(f.of<Pushed>()[0]->info.agent_version, "js-libp2p/3.5.2");
}

TEST(IdentifyHandler, AsksAgainEveryInterval) {
    Fixture f;
    auto config = std::make_shared<const id::Config>(
        id::Config{.local_public_key = f.local.public_key(), .interval = std::chrono::milliseconds(50)});
    // A second handler with a 50 ms interval and no listen addresses, sharing the fixture's io.
    // The fixture's own handler is never driven here.
    id::Handler handler(config, f.remote_id, addr("/ip4/10.1.2.3/tcp/5555"), {});
    vorn_test::HandlerDriver driver(f.io, handler);
    // Three opened streams mean the first request plus at least two repeats. None of them is
    // answered.
    ASSERT_TRUE(driver.drive_until([&] { return driver.opened().size() >= 3; }));
}

}  // namespace
