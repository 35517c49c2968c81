// Identify between our own swarms on 127.0.0.1.
#include <gtest/gtest.h>

#include "p2p/protocols/identify/behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

namespace id = p2p::identify;
using Harness = vorn_test::SwarmHarness<id::Behaviour>;
using Event = Harness::Event;
namespace ev = p2p::swarm::event;

// Each node has its own key and an identify behaviour with the test protocol version. The create
// result is dereferenced without checking it.
std::unique_ptr<Harness> make_node() {
    auto keypair = p2p::Ed25519Keypair::generate();
    id::Config config{.local_public_key = keypair.public_key(), .protocol_version = "/test/id/1.0.0"};
    return std::make_unique<Harness>(keypair, std::make_unique<id::Behaviour>(*id::Behaviour::create(config)),
                                     vorn_test::test_swarm_config());
}

// Drops a trailing peer-id component when the address has one. The expectations compare announced
// listen addresses with addresses stripped this way.
p2p::Multiaddr without_p2p(p2p::Multiaddr a) {
    if (a.peer_id()) a.pop();
    return a;
}

// B dials A once. Each side must both answer the other's request and receive the other's
// information.
TEST(IdentifySwarm, BothSidesLearnEachOthersInformation) {
    auto a = make_node();
    auto b = make_node();
    auto a_addr = a->listen();
    auto b_addr = b->listen();
    ASSERT_TRUE(b->dial(p2p::swarm::DialOpts::to_address(a_addr)));

    auto at_b = b->next_behaviour_event<id::Received>();
    ASSERT_TRUE(at_b);
    EXPECT_EQ(at_b->peer, a->peer_id());
    EXPECT_EQ(p2p::PeerId::from_public_key(at_b->info.public_key), a->peer_id());
    EXPECT_EQ(at_b->info.protocol_version, "/test/id/1.0.0");
    EXPECT_EQ(at_b->info.agent_version, "libp2p-cpp20/0.1.1");
    EXPECT_EQ(at_b->info.listen_addrs, std::vector<p2p::Multiaddr>{without_p2p(a_addr)});
    // Only the two identify protocols, since no other behaviour runs in these swarms.
    EXPECT_EQ(at_b->info.protocols, (std::vector<std::string>{"/ipfs/id/1.0.0", "/ipfs/id/push/1.0.0"}));
    // B dialled from an ephemeral port on the loopback interface.
    EXPECT_EQ(at_b->info.observed_addr.components().at(0), p2p::Component::ip4({127, 0, 0, 1}));

    auto at_a = a->next_behaviour_event<id::Received>();
    ASSERT_TRUE(at_a);
    EXPECT_EQ(at_a->peer, b->peer_id());
    EXPECT_EQ(at_a->info.listen_addrs, std::vector<p2p::Multiaddr>{without_p2p(b_addr)});
    // A sees the address that B dialled.
    EXPECT_EQ(at_a->info.observed_addr, a_addr);
    // Sent on both sides: each one also answered the other's request.
    EXPECT_TRUE(a->next_behaviour_event<id::Sent>());
    EXPECT_TRUE(b->next_behaviour_event<id::Sent>());
}

TEST(IdentifySwarm, RemembersAnnouncedAddressesAndDialsThemByPeerId) {
    auto a = make_node();
    auto b = make_node();
    auto a_addr = a->listen();
    ASSERT_TRUE(b->dial(p2p::swarm::DialOpts::to_address(a_addr)));
    ASSERT_TRUE(b->next_behaviour_event<id::Received>());
    // with_swarm runs the lambda against B's swarm and returns its value.
    auto remembered = b->with_swarm([&](Harness::Swarm& s) { return s.behaviour().remembered_addresses(a->peer_id()); });
    EXPECT_EQ(remembered, std::vector<p2p::Multiaddr>{without_p2p(a_addr)});

    b->with_swarm([&](Harness::Swarm& s) { s.disconnect(a->peer_id()); return 0; });
    ASSERT_TRUE(b->wait_for([](const Event& e) { return std::holds_alternative<ev::ConnectionClosed>(e); }));
    // No address given: only identify's memory can make this dial work.
    ASSERT_TRUE(b->dial(p2p::swarm::DialOpts::to_peer(a->peer_id())));
    // num_established == 1 means this is the only connection to A: the new one, made after the
    // close.
    auto again = b->wait_for([&](const Event& e) {
        auto* est = std::get_if<ev::ConnectionEstablished>(&e);
        return est && est->peer == a->peer_id() && est->num_established == 1;
    });
    EXPECT_TRUE(again);
}

// Two dialers reach one listener. A must receive one Received for each of them, under the right
// peer.
TEST(IdentifySwarm, AThirdPeerIsIdentifiedOnItsOwnConnection) {
    auto a = make_node();
    auto b = make_node();
    auto c = make_node();
    auto a_addr = a->listen();
    for (auto* h : {b.get(), c.get()})
        ASSERT_TRUE(h->dial(p2p::swarm::DialOpts::to_address(a_addr)));
    // A set, so the order in which the two events arrive does not matter.
    std::set<p2p::PeerId> seen;
    for (int i = 0; i < 2; ++i) {
        auto r = a->next_behaviour_event<id::Received>();
        ASSERT_TRUE(r);
        seen.insert(r->peer);
    }
    EXPECT_EQ(seen, (std::set<p2p::PeerId>{b->peer_id(), c->peer_id()}));
}

}  // namespace
