// Request-response between our own swarms on 127.0.0.1.
#include <gtest/gtest.h>

#include <set>

#include "p2p/protocols/request_response/behaviour.hpp"
#include "tests/support/swarm_harness.hpp"
#include "tests/support/text_codec.hpp"

namespace {

namespace rr = p2p::request_response;
using Behaviour = rr::Behaviour<vorn_test::TextCodec>;
using Harness = vorn_test::SwarmHarness<Behaviour>;
using Event = Harness::Event;
using RrEvent = Behaviour::Event;
using Message = rr::Message<std::string, std::string>;
using InboundRequest = rr::Request<std::string, std::string>;
namespace ev = p2p::swarm::event;

// Every node that make_node builds shares this one protocol name, so the two sides of each test
// always speak the same protocol.
const std::vector<rr::ProtocolEntry> kProtocols{{"/test/rr/1", rr::ProtocolSupport::full}};

// config defaults to rr::Config{}; the tests that tune limits or timeouts pass their config only
// to the requesting node b.
std::unique_ptr<Harness> make_node(rr::Config config = {}) {
    return std::make_unique<Harness>(std::make_unique<Behaviour>(kProtocols, config), vorn_test::test_swarm_config());
}

// Filters on the variant index of the Message event, where 0 is the request alternative. The
// request is moved out so that its response channel goes with it. Returns nullopt when the harness
// yields no matching event.
std::optional<InboundRequest> next_request(Harness& h) {
    auto m = h.next_behaviour_event<Message>([](const Message& m) { return m.message.index() == 0; });
    if (!m) return std::nullopt;
    return std::get<0>(std::move(m->message));
}

// Same as next_request, but for alternative 1, the response that carries the outbound request id.
std::optional<rr::Response<std::string>> next_response(Harness& h) {
    auto m = h.next_behaviour_event<Message>([](const Message& m) { return m.message.index() == 1; });
    if (!m) return std::nullopt;
    return std::get<1>(std::move(m->message));
}

// Drops a trailing peer-id component if the address has one, so that add_address and the later
// dial-offer check both use the bare transport address.
p2p::Multiaddr without_p2p(p2p::Multiaddr a) {
    if (a.peer_id()) a.pop();
    return a;
}

rr::RequestId send(Harness& h, const p2p::PeerId& to, std::string text) {
    // with_swarm returns what the lambda returns, so the caller gets the RequestId from
    // send_request.
    return h.with_swarm([&](Harness::Swarm& s) { return s.behaviour().send_request(to, text); });
}

TEST(RequestResponseSwarm, DialsWithARememberedAddressAndExchangesBothWays) {
    auto a = make_node();
    auto b = make_node();
    auto a_addr = a->listen();
    // b learns a's address only through add_address, so the first send_request has to dial with
    // it. The lambda returns a dummy 0.
    b->with_swarm([&](Harness::Swarm& s) { s.behaviour().add_address(a->peer_id(), without_p2p(a_addr)); return 0; });

    rr::RequestId id = send(*b, a->peer_id(), "hello");
    auto request = next_request(*a);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request, "hello");
    EXPECT_TRUE(request->channel.is_open());
    // send_response gives back an empty optional when the response was handed on. The last-but-one
    // test shows it returns the response itself when the channel is closed.
    EXPECT_FALSE(a->with_swarm([&](Harness::Swarm& s) {
        return s.behaviour().send_response(std::move(request->channel), "hello back");
    }));
    auto response = next_response(*b);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->id, id);
    EXPECT_EQ(response->response, "hello back");
    // ResponseSent is raised on the responder and carries a's inbound request id, not the id that
    // b got from send.
    auto sent = a->next_behaviour_event<rr::ResponseSent>();
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->id, request->id);

    // The other way, on the same connection.
    send(*a, b->peer_id(), "and you?");
    auto back = next_request(*b);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->request, "and you?");
    // Answers through the channel's own rvalue send instead of the behaviour's send_response.
    std::move(back->channel).send("fine");
    auto answer = next_response(*a);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->response, "fine");

    // The dialled address is offered for the next dial of that peer.
    auto offered = b->with_swarm([&](Harness::Swarm& s) {
        // Asks b which addresses to try for a new dial of a, given an empty address list and the
        // dialer role. The result is dereferenced, so the test expects a value.
        return *s.behaviour().handle_pending_outbound_connection(0, a->peer_id(), {}, p2p::swarm::Role::dialer);
    });
    ASSERT_FALSE(offered.empty());
    EXPECT_EQ(offered.front(), without_p2p(a_addr));
}

TEST(RequestResponseSwarm, AThousandRequestsIssuedAtOnceAllArriveOnce) {
    auto a = make_node();
    auto b = make_node();
    auto a_addr = a->listen();
    b->with_swarm([&](Harness::Swarm& s) { s.behaviour().add_address(a->peer_id(), without_p2p(a_addr)); return 0; });
    // Connect first so all of them go to the same connection.
    send(*b, a->peer_id(), "warm-up");
    auto warm = next_request(*a);
    ASSERT_TRUE(warm);
    std::move(warm->channel).send("ok");
    ASSERT_TRUE(next_response(*b));

    constexpr int kRequests = 1000;
    std::vector<rr::RequestId> ids;
    b->with_swarm([&](Harness::Swarm& s) {
        // All 1000 requests are issued inside one with_swarm call, before either swarm runs again.
        for (int i = 0; i < kRequests; ++i) ids.push_back(s.behaviour().send_request(a->peer_id(), "req " + std::to_string(i)));
        return 0;
    });
    // Up to 64 streams are read at once, so requests may arrive out of issue order.
    std::set<std::string> received;
    std::set<std::string> expected;
    for (int i = 0; i < kRequests; ++i) {
        expected.insert("req " + std::to_string(i));
        auto r = next_request(*a);
        ASSERT_TRUE(r) << "request " << i;
        // insert().second is false when the text was already in the set, which catches a request
        // delivered twice.
        EXPECT_TRUE(received.insert(r->request).second) << "delivered twice: " << r->request;
        std::move(r->channel).send("answer to " + r->request);
    }
    // Set comparison ignores arrival order and shows that none is missing.
    EXPECT_EQ(received, expected);
    std::set<rr::RequestId> answered;
    for (int i = 0; i < kRequests; ++i) {
        auto response = next_response(*b);
        ASSERT_TRUE(response) << "response " << i;
        answered.insert(response->id);
    }
    // Responses are matched by request id, because they too may come back in any order.
    EXPECT_EQ(answered, std::set<rr::RequestId>(ids.begin(), ids.end()));
    // A zero wait only looks for a failure that is already queued.
    EXPECT_FALSE(b->next_behaviour_event<rr::OutboundFailure>(std::chrono::milliseconds(0)));
}

TEST(RequestResponseSwarm, TheResponderDropsTheHundredAndFirstInboundStream) {
    rr::Config eager;
    // Both of b's limits are raised to 200, so b opens all 101 streams. a keeps its default
    // config, and the test expects it to accept exactly 100 of them.
    eager.max_concurrent_streams = 200;  // this client does not hold itself back
    eager.max_concurrent_outbound_streams = 200;
    auto a = make_node();
    auto b = make_node(eager);
    auto a_addr = a->listen();
    b->with_swarm([&](Harness::Swarm& s) { s.behaviour().add_address(a->peer_id(), without_p2p(a_addr)); return 0; });
    send(*b, a->peer_id(), "warm-up");
    auto warm = next_request(*a);
    ASSERT_TRUE(warm);
    std::move(warm->channel).send("ok");
    ASSERT_TRUE(next_response(*b));

    for (int i = 0; i < 101; ++i) send(*b, a->peer_id(), "req");
    // Holding the requests keeps their channels, and so their streams, in use while the 101st
    // arrives.
    std::vector<InboundRequest> held;
    for (int i = 0; i < 100; ++i) {
        auto r = next_request(*a);
        ASSERT_TRUE(r) << "request " << i;
        held.push_back(std::move(*r));
    }
    auto failed = b->next_behaviour_event<rr::OutboundFailure>();
    ASSERT_TRUE(failed);
    // The dropped stream has to be reported as its own failure, not left to run out the request
    // timeout.
    EXPECT_NE(failed->error.kind, rr::FailureKind::timeout) << failed->error.describe();
    // The 100 held requests still complete after the 101st failed.
    for (auto& r : held) std::move(r.channel).send("answer");
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(next_response(*b)) << "response " << i;
}

TEST(RequestResponseSwarm, AnUnansweredRequestTimesOut) {
    rr::Config quick;
    // a keeps the request below without answering, so b's 300 ms timeout is the only way for the
    // request to end.
    quick.request_timeout = std::chrono::milliseconds(300);
    auto a = make_node();
    auto b = make_node(quick);
    auto a_addr = a->listen();
    b->with_swarm([&](Harness::Swarm& s) { s.behaviour().add_address(a->peer_id(), without_p2p(a_addr)); return 0; });
    rr::RequestId id = send(*b, a->peer_id(), "anyone?");
    auto held = next_request(*a);
    ASSERT_TRUE(held);
    auto failed = b->next_behaviour_event<rr::OutboundFailure>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->error.kind, rr::FailureKind::timeout);
}

TEST(RequestResponseSwarm, APeerThatLeavesTakesItsChannelsAlong) {
    auto a = make_node();
    auto b = make_node();
    auto a_addr = a->listen();
    b->with_swarm([&](Harness::Swarm& s) { s.behaviour().add_address(a->peer_id(), without_p2p(a_addr)); return 0; });
    rr::RequestId id = send(*b, a->peer_id(), "bye");
    auto held = next_request(*a);
    ASSERT_TRUE(held);
    // Disconnecting from b fails both ends: b's outbound request and a's inbound one each report
    // connection_closed.
    b->with_swarm([&](Harness::Swarm& s) { s.disconnect(a->peer_id()); return 0; });

    auto out = b->next_behaviour_event<rr::OutboundFailure>();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->id, id);
    EXPECT_EQ(out->error.kind, rr::FailureKind::connection_closed);
    auto in = a->next_behaviour_event<rr::InboundFailure>();
    ASSERT_TRUE(in);
    EXPECT_EQ(in->error.kind, rr::FailureKind::connection_closed);
    EXPECT_FALSE(held->channel.is_open());
    auto back = a->with_swarm([&](Harness::Swarm& s) {
        return s.behaviour().send_response(std::move(held->channel), "too late");
    });
    // With the channel closed, send_response hands the response back unsent.
    EXPECT_EQ(back, std::optional<std::string>("too late"));
}

TEST(RequestResponseSwarm, ARequestToAnUnreachablePeerFailsAsADialFailure) {
    auto b = make_node();
    b->listen();
    // A random peer id with no added address gives b nothing to dial, so the request fails as a
    // dial failure and not as a timeout.
    auto nobody = p2p::PeerId::random();
    rr::RequestId id = send(*b, nobody, "hello?");
    auto failed = b->next_behaviour_event<rr::OutboundFailure>();
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->error.kind, rr::FailureKind::dial_failure);
}

}  // namespace
