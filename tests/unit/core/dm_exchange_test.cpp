// Direct-message exchanges over request-response with the CBOR codec, between
// two of our swarms on 127.0.0.1, with the stack's default settings.
#include <gtest/gtest.h>

#include "core/network/dm_codec.hpp"
#include "p2p/protocols/request_response/behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace rr = p2p::request_response;
using Behaviour = rr::Behaviour<vorn::DmCodec>;
using Config = rr::Config<vorn::DmCodec>;
using Harness = vorn_test::SwarmHarness<Behaviour>;
using Event = Harness::Event;
using RrEvent = Behaviour::Event;
using Message = rr::Message<vorn::DmRequest, vorn::DmResponse>;
namespace ev = p2p::swarm::event;

std::unique_ptr<Harness> make_node(Config config = {}) {
    config.protocols = {{"/test/dm/1.0.0", rr::ProtocolSupport::full}};
    return std::make_unique<Harness>(std::make_unique<Behaviour>(*Behaviour::create(config)),
                                     vorn_test::test_swarm_config());
}

struct Pair {
    explicit Pair(Config server_config = {}) : server(make_node(server_config)), client(make_node()) {
        auto addr = server->listen();
        addr.pop();
        client->with_swarm([&](Harness::Swarm& s) {
            s.behaviour().add_address(server->peer_id(), addr);
            return 0;
        });
    }
    rr::RequestId send(vorn::DmRequest request) {
        return client->with_swarm([&](Harness::Swarm& s) { return s.behaviour().send_request(server->peer_id(), request); });
    }
    std::unique_ptr<Harness> server;
    std::unique_ptr<Harness> client;
};

vorn::DmRequest request_with_payload(std::size_t size) {
    return vorn::DmRequest{"sender", std::vector<std::uint8_t>(size, 0x01), 42, {}, "dm"};
}

TEST(DmExchange, ARequestAndItsResponseCrossIntact) {
    Pair p;
    vorn::DmRequest request{"sender", {0, 0x17, 0x18, 0xFF}, -5, {9}, "content_request"};
    p.send(request);
    auto in = p.server->next_behaviour_event<Message>();
    ASSERT_TRUE(in);
    auto& r = std::get<0>(in->message);
    EXPECT_EQ(r.request, request);
    vorn::DmResponse response{true, std::vector<std::uint8_t>(70'000, 0xAB), "text/html", 200};
    EXPECT_FALSE(std::move(r.channel).send(response));
    auto out = p.client->next_behaviour_event<Message>();
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<1>(out->message).response, response);
}

TEST(DmExchange, ARequestOverOneMebibyteIsNotReadAndTheSenderFails) {
    Pair p;
    // A payload of 1 MiB encodes to more than 1,048,576 bytes.
    p.send(request_with_payload(1'048'576));
    auto failed = p.client->next_behaviour_event<rr::OutboundFailure>();
    ASSERT_TRUE(failed);
    auto inbound = p.server->next_behaviour_event<rr::InboundFailure>();
    ASSERT_TRUE(inbound);
    EXPECT_EQ(vorn::stream_failure_kind(inbound->error.error), vorn::StreamFailureKind::UnexpectedEof)
        << inbound->error.describe();
}

// The one slow test: the real ten-second request timeout.
TEST(DmExchange, AnUnansweredRequestFailsWithATimeoutAfterTenSeconds) {
    // The server's own wait for the answer ends later than the client's, so its
    // reset of the stream cannot overtake the client's timeout on a busy machine.
    Config patient;
    patient.request_timeout = std::chrono::seconds(30);
    Pair p(patient);
    p.send(request_with_payload(3));
    auto held = p.server->next_behaviour_event<Message>();
    ASSERT_TRUE(held);
    // Nothing else can end it: the server holds the request and never answers.
    auto failed = p.client->next_behaviour_event<rr::OutboundFailure>(std::chrono::seconds(20));
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->error.kind, rr::FailureKind::timeout);
}

}  // namespace
