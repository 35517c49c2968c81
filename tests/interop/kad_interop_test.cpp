// Kademlia against js-libp2p's kad-dht on loopback: FIND_NODE both ways, and
// records put by one side and got by the other. Our nodes answer ping (an
// echo), which the js routing table asks of every new contact.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2p/protocols/kad/behaviour.hpp"
#include "tests/support/js_peer.hpp"
#include "tests/support/pair_behaviour.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_net.hpp"

namespace {

using namespace p2p::kad;
using NodeBehaviour = vorn_test::PairBehaviour<Behaviour, vorn_test::StreamBehaviour>;
using Node = vorn_test::SwarmNode<NodeBehaviour>;

// Both sides use this non-default Kademlia protocol name, which is passed to the js script at
// startup.
constexpr const char* protocol = "/test/kad/1.0.0";

Node& add_node(vorn_test::SwarmNet& net) {
    // Each node pairs a Kademlia behaviour (left, event index 0) with a StreamBehaviour that
    // serves the ping protocol.
    return net.add<NodeBehaviour>([](const p2p::Ed25519Keypair& keys) {
        auto peer = p2p::PeerId::from_public_key(keys.public_key());
        Config config;
        config.protocol_names = {protocol};
        config.local_peer = peer;
        return std::make_unique<NodeBehaviour>(
            std::make_unique<Behaviour>(std::move(*Behaviour::create(std::move(config)))),
            std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{"/ipfs/ping/1.0.0"}));
    });
}

// Collects the Kademlia events a node has recorded so far, dropping those of the paired stream
// behaviour (variant index 0 is Kademlia).
std::vector<Event> kad_events(const Node& node) {
    std::vector<Event> out;
    for (const auto& e : node.events)
        if (auto* b = std::get_if<p2p::swarm::event::Behaviour<NodeBehaviour::Event>>(&e))
            if (b->event.index() == 0) out.push_back(std::get<0>(b->event));
    return out;
}

template <class T>
std::vector<std::pair<T, ProgressStep>> results(const Node& node, QueryId id) {
    std::vector<std::pair<T, ProgressStep>> out;
    for (const auto& e : kad_events(node))
        if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == id)
            if (auto* r = std::get_if<T>(&p->result)) out.emplace_back(*r, p->step);
    return out;
}

// A query is finished once a progress event for it has step.last set.
bool query_done(const Node& node, QueryId id) {
    for (const auto& e : kad_events(node))
        if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == id && p->step.last) return true;
    return false;
}

// Parses js's address and strips its /p2p component, leaving the form passed to add_address.
p2p::Multiaddr without_peer(const std::string& text) {
    auto a = *p2p::Multiaddr::from_string(text);
    if (a.peer_id()) (void)a.pop();
    return a;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Runs a js command on its own thread while our swarms are driven here.
std::optional<nlohmann::json> call_while_driving(vorn_test::SwarmNet& net, vorn_test::JsPeer& js, nlohmann::json cmd) {
    std::optional<nlohmann::json> reply;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        reply = js.call(std::move(cmd));
        done = true;
    });
    net.drive([&] { return done.load(); }, std::chrono::seconds(40));
    // reply is read only after join, so the worker's write to it is complete.
    worker.join();
    return reply;
}

struct KadInterop : ::testing::Test {
    void SetUp() override {
        auto started = vorn_test::JsPeer::start("kad_peer.mjs", {{"protocol", protocol}});
        // Unlike the other interop tests, a missing js setup skips these tests instead of failing
        // them.
        if (!started) GTEST_SKIP() << "node or the js packages are missing";
        js.emplace(std::move(*started));
        js_peer = *p2p::PeerId::from_base58(js->peer_id);
        // Only the first js address is used, in its form without the peer id.
        js_address = without_peer(js->addrs.front());
    }
    std::optional<vorn_test::JsPeer> js;
    std::optional<p2p::PeerId> js_peer;
    std::optional<p2p::Multiaddr> js_address;
};

TEST_F(KadInterop, FindNodeBothWays) {
    vorn_test::SwarmNet net;
    auto& a = add_node(net);
    auto& b = add_node(net);
    // a knows b before any query, so it can name b when js later asks for peers close to b.
    a.behaviour().left().add_address(b.peer, *b.address);

    // Ours asks js.
    a.behaviour().left().add_address(*js_peer, *js_address);
    // The target is random, so the lookup only has to reach the peers a already knows, including
    // js.
    QueryId id = a.behaviour().left().get_closest_peers(p2p::PeerId::random());
    ASSERT_TRUE(net.drive([&] { return query_done(a, id); }, std::chrono::seconds(30)));
    auto found = results<GetClosestPeersResult>(a, id);
    // A query with one step is expected to yield exactly one GetClosestPeers result, which is also
    // the last.
    ASSERT_EQ(found.size(), 1u);
    auto* ok = std::get_if<GetClosestPeersOk>(&found[0].first);
    ASSERT_NE(ok, nullptr);
    bool js_answered = false;
    for (const auto& p : ok->peers) js_answered = js_answered || p.peer == *js_peer;
    EXPECT_TRUE(js_answered);

    // Js asks ours, which names B.
    auto added = call_while_driving(net, *js, {{"cmd", "add_peer"}, {"peer", a.peer.to_base58()},
                                               {"addr", a.address->to_string()}});
    ASSERT_TRUE(added && (*added)["ok"].get<bool>()) << (added ? added->dump() : "no reply");
    auto lookup = call_while_driving(net, *js, {{"cmd", "find_node"}, {"peer", b.peer.to_base58()}});
    ASSERT_TRUE(lookup && (*lookup)["ok"].get<bool>()) << (lookup ? lookup->dump() : "no reply");
    auto responders = (*lookup)["responders"].get<std::vector<std::string>>();
    auto peers = (*lookup)["peers"].get<std::vector<std::string>>();
    // a must be among the peers that answered js, and b, which js only learns of through a, must
    // appear in the result.
    EXPECT_NE(std::find(responders.begin(), responders.end(), a.peer.to_base58()), responders.end())
        << lookup->dump();
    EXPECT_NE(std::find(peers.begin(), peers.end(), b.peer.to_base58()), peers.end()) << lookup->dump();
}

TEST_F(KadInterop, RecordsPutByOneSideAreGotByTheOther) {
    vorn_test::SwarmNet net;
    auto& a = add_node(net);
    // a and js each know the other, and they are the only two nodes in this test.
    a.behaviour().left().add_address(*js_peer, *js_address);
    auto added = call_while_driving(net, *js, {{"cmd", "add_peer"}, {"peer", a.peer.to_base58()},
                                               {"addr", a.address->to_string()}});
    ASSERT_TRUE(added && (*added)["ok"].get<bool>()) << (added ? added->dump() : "no reply");

    // Js puts, we get.
    auto put = call_while_driving(net, *js, {{"cmd", "put"}, {"key", "/test/from-js"}, {"value", "js value"}});
    ASSERT_TRUE(put && (*put)["ok"].get<bool>()) << (put ? put->dump() : "no reply");
    // js's put has already stored the record at a, its only contact.
    ASSERT_NE(a.behaviour().left().store().get(bytes_of("/test/from-js")), nullptr);
    // The local copy is removed so that get_record has to fetch the record from js.
    a.behaviour().left().store().remove(bytes_of("/test/from-js"));
    QueryId get = a.behaviour().left().get_record(bytes_of("/test/from-js"));
    ASSERT_TRUE(net.drive([&] { return query_done(a, get); }, std::chrono::seconds(30)));
    bool from_js = false;
    for (const auto& [r, step] : results<GetRecordResult>(a, get)) {
        auto* ok = std::get_if<GetRecordOk>(&r);
        ASSERT_NE(ok, nullptr);
        if (auto* f = std::get_if<GetRecordOk::FoundRecord>(&ok->value))
            from_js = from_js || (f->record.peer == js_peer && f->record.record.value == bytes_of("js value"));
    }
    EXPECT_TRUE(from_js);

    // We put, js gets.
    auto ours = a.behaviour().left().put_record(Record{bytes_of("/test/from-us"), bytes_of("our value"), {}, {}}, 1);
    ASSERT_TRUE(ours.ok());
    ASSERT_TRUE(net.drive([&] { return query_done(a, *ours); }, std::chrono::seconds(30)));
    auto put_results = results<PutRecordResult>(a, *ours);
    ASSERT_EQ(put_results.size(), 1u);
    // The put must produce exactly one result, and that result must be PutRecordOk, before js is
    // asked for the record.
    EXPECT_TRUE(std::holds_alternative<PutRecordOk>(put_results[0].first));
    auto got = call_while_driving(net, *js, {{"cmd", "get"}, {"key", "/test/from-us"}});
    ASSERT_TRUE(got && (*got)["ok"].get<bool>()) << (got ? got->dump() : "no reply");
    bool has_value = false;
    // js may return several values for the key. The test passes when any of them is ours.
    for (const auto& v : (*got)["values"]) has_value = has_value || v["value"] == "our value";
    EXPECT_TRUE(has_value) << got->dump();
}

}  // namespace
