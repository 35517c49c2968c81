// Gossipsub between our swarms and js-libp2p's @libp2p/gossipsub on 127.0.0.1:
// messages published by either side reach the other, directly and through a
// node of the other implementation in the middle.
#include <gtest/gtest.h>

#include <thread>

#include "p2p/protocols/gossipsub/behaviour.hpp"
#include "tests/support/gossip_small_mesh.hpp"
#include "tests/support/js_peer.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

using namespace p2p::gossipsub;
using Harness = vorn_test::SwarmHarness<Behaviour>;
using SwarmEvent = Harness::Event;
namespace ev = p2p::swarm::event;

// The topic's name is kept as text for the JSON commands sent to the js peer, and as a TopicHash
// for our Behaviour calls.
const std::string topic_name = "interop-room";
const TopicHash topic{topic_name};

// Wraps one of our gossipsub swarms, listening on loopback, together with the helpers the tests
// below use on it.
struct Node {
    std::unique_ptr<Harness> harness;
    p2p::Multiaddr address;

    Node() {
        // Each node signs what it publishes with its own Ed25519 key. The js peer reports such
        // messages as "signed", and it relays only messages whose signature checks out.
        Config c = vorn_test::small_mesh_config(std::chrono::milliseconds(200));
        auto key = p2p::Ed25519Keypair::generate();
        c.authenticity = Signed{key};
        auto b = Behaviour::create(std::move(c));
        EXPECT_TRUE(b.ok());
        // The same keypair goes to the harness, so the swarm's peer id is the one that signs the
        // messages.
        harness = std::make_unique<Harness>(key, std::make_unique<Behaviour>(std::move(*b)));
        address = harness->listen();
    }
    const p2p::PeerId& id() const { return harness->peer_id(); }
    template <class Fn>
    auto with(Fn fn) {
        // Runs fn on the Behaviour through with_swarm and hands fn's result back to the caller.
        return harness->with_swarm([&](Harness::Swarm& s) { return fn(s.behaviour()); });
    }
    // A failed ASSERT in here only returns from dial after recording the failure. The test itself
    // carries on.
    void dial(const std::string& address, const std::string& peer) {
        auto addr = p2p::Multiaddr::from_string(address);
        ASSERT_TRUE(addr.ok());
        auto r = harness->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(*addr)); });
        ASSERT_TRUE(r.ok()) << r.error().describe();
        // Dialing is asynchronous, so dial returns only after a ConnectionEstablished event names
        // the expected peer id, compared as a string.
        ASSERT_TRUE(harness->wait_for([&](const SwarmEvent& e) {
            auto* c = std::get_if<ev::ConnectionEstablished>(&e);
            return c && c->peer.to_string() == peer;
        }));
    }
    void dial(const Node& other) { dial(other.address.to_string(), other.id().to_string()); }
    // Asks the router whether the given peer is known to be subscribed to the shared topic,
    // comparing peer ids as strings.
    bool has_topic_peer(const std::string& peer) {
        return with([&](Behaviour& b) {
            for (const auto& p : b.router().topic_peers(topic))
                if (p.to_string() == peer) return true;
            return false;
        });
    }
    // Waits for the next Message event from the behaviour and returns std::nullopt if none arrives
    // within the limit.
    std::optional<events::Message> next_message(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        auto e = harness->wait_for(
            [](const SwarmEvent& e) {
                auto* b = std::get_if<ev::Behaviour<Event>>(&e);
                return b && std::holds_alternative<events::Message>(b->event);
            },
            limit);
        if (!e) return std::nullopt;
        return std::get<events::Message>(std::get<ev::Behaviour<Event>>(*e).event);
    }
};

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (pred()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
}

std::optional<vorn_test::JsPeer> start_js() {
    auto js = vorn_test::JsPeer::start("gossip_peer.mjs");
    // ADD_FAILURE marks the test failed without returning, so each caller still has to check the
    // optional.
    if (!js) ADD_FAILURE() << "could not start the js-libp2p peer (node and tests/interop/node_modules needed)";
    return js;
}

// Asks the js peer for the subscribers it knows on the topic and looks for our peer's id among
// them. A missing reply or ok=false counts as not seen.
bool js_sees_subscriber(vorn_test::JsPeer& js, const p2p::PeerId& peer) {
    auto r = js.call({{"cmd", "subscribers"}, {"topic", topic_name}});
    if (!r || !(*r)["ok"].get<bool>()) return false;
    for (auto& p : (*r)["peers"])
        if (p.get<std::string>() == peer.to_string()) return true;
    return false;
}

std::optional<nlohmann::json> js_message(vorn_test::JsPeer& js, const std::string& data) {
    // Waits for the js peer to report a "message" event whose data equals the given text, so other
    // traffic on the topic is passed over.
    return js.wait_for([&](const nlohmann::json& j) { return j.value("event", "") == "message" && j.value("data", "") == data; },
                       std::chrono::seconds(10));
}

// js publishes until it has a recipient (its mesh may still be forming).
bool js_publish(vorn_test::JsPeer& js, const std::string& data) {
    // A publish counts only when js answers ok with a non-empty recipients list. Until then the
    // attempt is repeated through eventually.
    return eventually([&] {
        auto r = js.call({{"cmd", "publish"}, {"topic", topic_name}, {"data", data}});
        return r && (*r)["ok"].get<bool>() && !(*r)["recipients"].empty();
    });
}

TEST(GossipsubInterop, MessagesCrossBothWaysWithJs) {
    auto js = start_js();
    ASSERT_TRUE(js);
    Node ours;
    ours.dial(js->addrs.at(0), js->peer_id);
    ASSERT_TRUE(ours.with([](Behaviour& b) { return b.subscribe(topic); }).ok());
    ASSERT_TRUE((*js->call({{"cmd", "subscribe"}, {"topic", topic_name}}))["ok"].get<bool>());
    // Publishing is meaningful only once both sides know the other subscribes, so the test waits
    // for our router to list js and for js to list us.
    ASSERT_TRUE(eventually([&] { return ours.has_topic_peer(js->peer_id) && js_sees_subscriber(*js, ours.id()); }));

    ASSERT_TRUE(js_publish(*js, "hello from js"));
    auto got = ours.next_message();
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(std::string(got->message.data.begin(), got->message.data.end()), "hello from js");
    ASSERT_TRUE(got->message.source.has_value());
    EXPECT_EQ(got->message.source->to_string(), js->peer_id);
    // js published and delivered the message itself, so it is both the signed source and the
    // propagation source.
    EXPECT_EQ(got->propagation_source.to_string(), js->peer_id);

    std::string text = "hello from us";
    auto id = ours.with([&](Behaviour& b) { return b.publish(topic, Bytes(text.begin(), text.end())); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    auto at_js = js_message(*js, text);
    ASSERT_TRUE(at_js.has_value());
    EXPECT_EQ((*at_js)["from"], ours.id().to_string());
    // Our node was built with Signed authenticity, so js should classify the message as signed and
    // report our peer id as its author.
    EXPECT_EQ((*at_js)["type"], "signed");
}

TEST(GossipsubInterop, JsRelaysOurSignedMessagesBetweenTwoOfOurNodes) {
    auto js = start_js();
    ASSERT_TRUE(js);
    // a and b each dial only js, so js is the only path between them.
    Node a, b;
    a.dial(js->addrs.at(0), js->peer_id);
    b.dial(js->addrs.at(0), js->peer_id);
    ASSERT_TRUE((*js->call({{"cmd", "subscribe"}, {"topic", topic_name}}))["ok"].get<bool>());
    ASSERT_TRUE(a.with([](Behaviour& x) { return x.subscribe(topic); }).ok());
    ASSERT_TRUE(b.with([](Behaviour& x) { return x.subscribe(topic); }).ok());
    ASSERT_TRUE(eventually([&] {
        return js_sees_subscriber(*js, a.id()) && js_sees_subscriber(*js, b.id()) && a.has_topic_peer(js->peer_id) &&
               b.has_topic_peer(js->peer_id);
    }));
    // js forwards only what passes its strict signature check.
    auto id = a.with([](Behaviour& x) { return x.publish(topic, Bytes{'v', 'i', 'a'}); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    auto at_b = b.next_message(std::chrono::seconds(15));
    ASSERT_TRUE(at_b.has_value());
    // The id at b matches the one a's publish returned, which shows the message reached b
    // unchanged through js.
    EXPECT_EQ(at_b->message_id, *id);
    EXPECT_EQ(at_b->message.source, a.id());
    // b has no connection to a, so the message must have come through js.
    EXPECT_EQ(at_b->propagation_source.to_string(), js->peer_id);
}

TEST(GossipsubInterop, WeRelayBetweenJsAndAnotherOfOurNodes) {
    auto js = start_js();
    ASSERT_TRUE(js);
    Node middle, far;
    middle.dial(js->addrs.at(0), js->peer_id);
    // far connects only to middle and never to js, so anything between js and far passes through
    // middle.
    far.dial(middle);
    ASSERT_TRUE((*js->call({{"cmd", "subscribe"}, {"topic", topic_name}}))["ok"].get<bool>());
    ASSERT_TRUE(middle.with([](Behaviour& x) { return x.subscribe(topic); }).ok());
    ASSERT_TRUE(far.with([](Behaviour& x) { return x.subscribe(topic); }).ok());
    ASSERT_TRUE(eventually([&] { return js_sees_subscriber(*js, middle.id()) && far.has_topic_peer(middle.id().to_string()); }));
    // Two mesh peers on middle means both js and far are in its mesh, so middle forwards in both
    // directions.
    ASSERT_TRUE(eventually([&] { return middle.with([](Behaviour& x) { return x.router().mesh_peers(topic).size() == 2; }); }));

    ASSERT_TRUE(js_publish(*js, "js to far"));
    auto at_far = far.next_message(std::chrono::seconds(15));
    ASSERT_TRUE(at_far.has_value());
    EXPECT_EQ(at_far->message.source->to_string(), js->peer_id);
    // The source is still js's signature, while the hop that delivered it to far is middle.
    EXPECT_EQ(at_far->propagation_source, middle.id());

    auto id = far.with([](Behaviour& x) { return x.publish(topic, Bytes{'f', 'a', 'r'}); });
    ASSERT_TRUE(id.ok()) << id.error().describe();
    auto at_js = js_message(*js, "far");
    ASSERT_TRUE(at_js.has_value());
    // far's message reaches js only through middle, and js still names far as its author.
    EXPECT_EQ((*at_js)["from"], far.id().to_string());
}

}  // namespace
