// Gossipsub between our own swarms on 127.0.0.1: meshes of six nodes,
// delivery across a relaying node, and a message of the full transmit size.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/protocols/gossipsub/behaviour.hpp"
#include "p2p/protocols/gossipsub/rpc_codec.hpp"
#include "tests/support/gossip_small_mesh.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

using namespace p2p::gossipsub;
using Harness = vorn_test::SwarmHarness<Behaviour>;
using SwarmEvent = Harness::Event;
namespace ev = p2p::swarm::event;

const TopicHash topic{"room"};

// The node's mesh values, with a fast heartbeat so that tests finish quickly.
Config test_config() {
    return vorn_test::small_mesh_config(std::chrono::milliseconds(100));
}

struct Node {
    std::unique_ptr<Harness> harness;
    p2p::Multiaddr address;

    Node() {
        auto key = p2p::Ed25519Keypair::generate();
        Config config = test_config();
        config.authenticity = Signed{key};
        auto b = Behaviour::create(std::move(config));
        EXPECT_TRUE(b.ok()) << b.error().describe();
        harness = std::make_unique<Harness>(key, std::make_unique<Behaviour>(std::move(*b)));
        address = harness->listen();
    }
    const p2p::PeerId& id() const { return harness->peer_id(); }

    template <class Fn>
    auto with(Fn fn) {
        return harness->with_swarm([&](Harness::Swarm& s) { return fn(s.behaviour()); });
    }
    void dial(const Node& other) {
        auto r = harness->with_swarm(
            [&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(other.address)); });
        ASSERT_TRUE(r.ok()) << r.error().describe();
        auto established = harness->wait_for([&](const SwarmEvent& e) {
            auto* c = std::get_if<ev::ConnectionEstablished>(&e);
            return c && c->peer == other.id();
        });
        ASSERT_TRUE(established.has_value());
    }
    void subscribe() { ASSERT_TRUE(with([](Behaviour& b) { return b.subscribe(topic); }).ok()); }
    std::size_t mesh_size() {
        return with([](Behaviour& b) { return b.router().mesh_peers(topic).size(); });
    }
    std::size_t topic_peer_count() {
        return with([](Behaviour& b) { return b.router().topic_peers(topic).size(); });
    }
    std::optional<events::Message> next_message() {
        auto e = harness->wait_for([](const SwarmEvent& e) {
            auto* b = std::get_if<ev::Behaviour<Event>>(&e);
            return b && std::holds_alternative<events::Message>(b->event);
        });
        if (!e) return std::nullopt;
        return std::get<events::Message>(std::get<ev::Behaviour<Event>>(*e).event);
    }
};

// Polls `pred` until it holds, at most `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return pred();
}

TEST(GossipsubSwarm, SixNodesFormMeshesWithinBoundsAndDeliverToAll) {
    std::vector<std::unique_ptr<Node>> nodes;
    for (int i = 0; i < 6; ++i) nodes.push_back(std::make_unique<Node>());
    // Every node dials every later one: five topic peers per node, more than
    // D_high, so a mesh that took every topic peer would fail the bound.
    const auto config = test_config();
    ASSERT_GT(nodes.size() - 1, config.d_high);
    for (std::size_t i = 0; i < nodes.size(); ++i)
        for (std::size_t j = i + 1; j < nodes.size(); ++j) nodes[i]->dial(*nodes[j]);
    for (auto& n : nodes) n->subscribe();
    for (auto& n : nodes) ASSERT_TRUE(eventually([&] { return n->topic_peer_count() == nodes.size() - 1; }));
    // Several heartbeats later every mesh is within [D_low, D_high].
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(eventually([&] {
            auto m = nodes[i]->mesh_size();
            return m >= config.d_low && m <= config.d_high;
        })) << "node " << i;
    }
    auto id = nodes[0]->with([](Behaviour& b) { return b.publish(topic, Bytes{'h', 'e', 'l', 'l', 'o'}); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    for (int i = 1; i < 6; ++i) {
        auto m = nodes[i]->next_message();
        ASSERT_TRUE(m.has_value()) << "node " << i;
        EXPECT_EQ(m->message_id, *id);
        EXPECT_EQ(m->message.source, nodes[0]->id());
        EXPECT_EQ(m->message.data, (Bytes{'h', 'e', 'l', 'l', 'o'}));
        ASSERT_TRUE(m->message.sequence_number.has_value());
        EXPECT_EQ(id->to_string(), nodes[0]->id().to_base58() + std::to_string(*m->message.sequence_number));
    }
    // A GRAFT from a peer we dialled is taken even beyond D_high, until the next
    // heartbeat prunes: the bounds hold again within a few heartbeats.
    for (int i = 0; i < 6; ++i) {
        std::size_t m = 0;
        EXPECT_TRUE(eventually([&] {
            m = nodes[i]->mesh_size();
            return m >= config.d_low && m <= config.d_high;
        })) << "node " << i << " mesh of " << m;
    }
}

TEST(GossipsubSwarm, MessageCrossesARelayingNode) {
    Node a, b, c;
    a.dial(b);
    c.dial(b);
    a.subscribe();
    b.subscribe();
    c.subscribe();
    ASSERT_TRUE(eventually([&] { return b.topic_peer_count() == 2 && a.topic_peer_count() == 1 && c.topic_peer_count() == 1; }));
    // The relay's mesh must hold both ends: a GRAFT that reached b before its
    // own subscription is pruned, and a or c then sees a mesh of one only briefly.
    ASSERT_TRUE(eventually([&] { return a.mesh_size() == 1 && b.mesh_size() == 2 && c.mesh_size() == 1; }));
    auto id = a.with([](Behaviour& x) { return x.publish(topic, Bytes{1, 2, 3}); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    auto at_c = c.next_message();
    ASSERT_TRUE(at_c.has_value());
    EXPECT_EQ(at_c->message_id, *id);
    EXPECT_EQ(at_c->propagation_source, b.id());
    EXPECT_EQ(at_c->message.source, a.id());
    // And back the other way.
    auto back = c.with([](Behaviour& x) { return x.publish(topic, Bytes{4}); });
    ASSERT_TRUE(back.ok());
    auto at_a = a.next_message();
    ASSERT_TRUE(at_a.has_value());
    EXPECT_EQ(at_a->message.source, c.id());
}

TEST(GossipsubSwarm, MessageOfTheFullTransmitSizeArrives) {
    Node a, b;
    a.dial(b);
    b.subscribe();
    ASSERT_TRUE(eventually([&] { return a.topic_peer_count() == 1; }));
    // The largest data whose encoded message is exactly 65,536 bytes.
    auto key = p2p::Ed25519Keypair::generate();
    auto size_for = [&](std::size_t n) {
        return encode_message(build_message(Signed{key}, topic, Bytes(n, 0), 1)).size();
    };
    std::size_t n = 65536 - (size_for(60000) - 60000);
    ASSERT_EQ(size_for(n), 65536u);
    auto too_big = a.with([&](Behaviour& x) { return x.publish(topic, Bytes(n + 1, 7)); });
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message(), "MessageTooLarge");
    auto id = a.with([&](Behaviour& x) { return x.publish(topic, Bytes(n, 7)); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    auto got = b.next_message();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->message.data.size(), n);
}

TEST(GossipsubSwarm, PublishWithoutSubscribedPeersFails) {
    Node a, b;
    a.dial(b);
    auto r = a.with([](Behaviour& x) { return x.publish(topic, Bytes{1}); });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "InsufficientPeers");
}

}  // namespace
