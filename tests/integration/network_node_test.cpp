// Real nodes in one process, on loopback inside a private network namespace:
// listening, peer announcement and withdrawal, direct and content requests,
// back-pressure of the event channel, records in the hash table, and the log
// lines of failed commands.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "tests/integration/mdns_support/linked_namespaces.hpp"
#include "tests/integration/node_support/node_net.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace vorn::test {
namespace {

using p2p::log::Level;

#define NODE_NET_OR_SKIP(net)                                                   \
    auto net = NodeNet::isolated();                                             \
    if (!net) GTEST_SKIP() << "needs root to make a private network namespace"

DmRequest request_of(std::string msg_type, std::string payload) {
    DmRequest request;
    request.from = "test";
    request.payload.assign(payload.begin(), payload.end());
    request.timestamp = 1;
    request.msg_type = std::move(msg_type);
    return request;
}

DmResponse accepted() {
    DmResponse response;
    response.accepted = true;
    response.status = 200;
    return response;
}

const DirectResponse* response_from(const RunningNode& node, const p2p::PeerId& peer) {
    for (const auto* r : node.all<DirectResponse>())
        if (r->peer == peer) return r;
    return nullptr;
}

TEST(NetworkNode, ListensOnPortZeroAndReportsEachBoundAddress) {
    NODE_NET_OR_SKIP(net);
    auto& node = net->start();
    EXPECT_NE(node.port, 0);
    EXPECT_GE(count_logs(Level::Info, "Network node created: " + node.peer.to_base58() + " on port 0"), 1u);
    EXPECT_GE(count_logs(Level::Info, "VORN node listening on port 0"), 1u);
    EXPECT_EQ(count_logs(Level::Info, "Listening on /ip4/127.0.0.1/tcp/" + std::to_string(node.port)), 1u);
}

TEST(NetworkNode, PortAlreadyTakenReturnsTheListenErrorWithoutListeningLine) {
    NODE_NET_OR_SKIP(net);
    auto& first = net->start();
    auto result = net->run_on_port(first.port);
    ASSERT_TRUE(result.has_value()) << "run kept going on a taken port";
    ASSERT_FALSE(result->ok());
    EXPECT_FALSE(result->error().describe().empty());
    EXPECT_EQ(count_logs(Level::Info, "VORN node listening on port " + std::to_string(first.port)), 0u);
}

// Routing updates after the first (identify adds the listen addresses again)
// announce nothing new; a direct exchange afterwards marks that they were handled.
TEST(NetworkNode, PeerDiscoveredOnceAcrossRoutingUpdates) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    auto& b = net->start();
    ASSERT_TRUE(net->connect(a, b));
    ASSERT_TRUE(net->wait_for([&] {
        return count_logs(Level::Debug, "Identified peer " + b.peer.to_base58() + ": /vorn/id/1.0.0") > 0 &&
               count_logs(Level::Debug, "Identified peer " + a.peer.to_base58() + ": /vorn/id/1.0.0") > 0;
    }));
    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("dm", "marker")}));
    ASSERT_TRUE(net->wait_for([&] { return response_from(a, b.peer) != nullptr; }));
    EXPECT_GE(count_logs(Level::Debug, "Kademlia routing updated: " + b.peer.to_base58()), 1u);
    EXPECT_EQ(a.count_discovered(b.peer), 1u);
    EXPECT_LE(b.count_discovered(a.peer), 1u);
    EXPECT_EQ(a.count_disconnected(b.peer), 0u);
}

// A second connection of peer b (a plain swarm with b's key) closes: b is
// withdrawn although its node's connection stays. A stranger's closed
// connection withdraws nothing. A dial at a new address announces b again.
TEST(NetworkNode, AnyClosedConnectionWithdrawsAndARoutingUpdateAnnouncesAgain) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    auto& b = net->start();
    ASSERT_TRUE(net->connect(a, b));

    using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;
    auto connect_extra = [&](const p2p::Ed25519Keypair& keypair) {
        std::unique_ptr<Harness> swarm;
        net->in_namespace([&] {
            p2p::swarm::SwarmConfig config;
            config.idle_connection_timeout = std::chrono::seconds(60);  // closed only by the test
            swarm = std::make_unique<Harness>(
                keypair, std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{}), config);
        });
        auto dialed = swarm->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(a.address)); });
        EXPECT_TRUE(dialed.ok());
        EXPECT_TRUE(swarm->wait_for([&](const Harness::Event& e) {
            auto* up = std::get_if<p2p::swarm::event::ConnectionEstablished>(&e);
            return up && up->peer == a.peer;
        }));
        return swarm;
    };

    auto stranger_key = p2p::Ed25519Keypair::generate();
    auto stranger = p2p::PeerId::from_public_key(stranger_key.public_key());
    connect_extra(stranger_key).reset();
    auto twin = connect_extra(b.keypair);
    twin.reset();
    ASSERT_TRUE(net->wait_for([&] { return a.count_disconnected(b.peer) == 1; }));
    EXPECT_EQ(a.count_disconnected(stranger), 0u);
    EXPECT_EQ(a.count_discovered(stranger), 0u);

    auto other_address = *p2p::Multiaddr::from_string("/ip4/127.0.0.2/tcp/" + std::to_string(b.port) + "/p2p/" +
                                                      b.peer.to_base58());
    ASSERT_TRUE(NodeNet::send(a, Dial{other_address}));
    ASSERT_TRUE(net->wait_for([&] { return a.count_discovered(b.peer) == 2; }));
    EXPECT_EQ(a.count_disconnected(b.peer), 1u);
}

// Any msg_type but "content_request", case included, is a direct message:
// delivered with the whole request, then answered accepted with status 200.
TEST(NetworkNode, DirectRequestIsDeliveredThenAccepted) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    auto& b = net->start();
    ASSERT_TRUE(net->connect(a, b));
    const std::vector<std::string> types{"dm", "", "Content_Request", "room"};
    for (const auto& type : types) {
        DmRequest sent = request_of(type, "hello " + type);
        a.seen.clear();
        ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, sent}));
        ASSERT_TRUE(net->wait_for([&] { return response_from(a, b.peer) != nullptr; })) << type;
        EXPECT_EQ(response_from(a, b.peer)->response, accepted()) << type;
        bool delivered = false;
        for (const auto* m : b.all<DirectMessage>()) delivered = delivered || (m->peer == a.peer && m->request == sent);
        EXPECT_TRUE(delivered) << type;
    }
    EXPECT_GE(count_logs(Level::Info, "Direct message from " + a.peer.to_base58()), types.size());
    EXPECT_GE(count_logs(Level::Info, "Sending direct message to " + b.peer.to_base58()), types.size());
}

TEST(NetworkNode, ContentRequestIsServedFromTheSiteDirectoryWithoutEvent) {
    NODE_NET_OR_SKIP(net);
    auto site = std::filesystem::temp_directory_path() / ("vorn-node-site-" + std::to_string(::getpid()));
    std::filesystem::create_directories(site);
    std::ofstream(site / "page.html") << "<p>hi</p>";
    // Sparse, so it costs no disk; far beyond the response limit and any allocation.
    std::ofstream(site / "huge.bin").close();
    std::filesystem::resize_file(site / "huge.bin", std::uintmax_t{2} << 40);
    ::setenv("VORN_SITE_DIR", site.c_str(), 1);

    auto& a = net->start();
    auto& b = net->start();
    ASSERT_TRUE(net->connect(a, b));
    // Refused unread; the loop goes on to serve the next request.
    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("content_request", "/huge.bin")}));
    ASSERT_TRUE(net->wait_for([&] { return response_from(a, b.peer) != nullptr; }));
    EXPECT_EQ(response_from(a, b.peer)->response.status, 404);
    a.seen.clear();
    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("content_request", "/page.html")}));
    ASSERT_TRUE(net->wait_for([&] { return response_from(a, b.peer) != nullptr; }));
    const DmResponse& got = response_from(a, b.peer)->response;
    EXPECT_TRUE(got.accepted);
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.content_type, "text/html");
    EXPECT_EQ(std::string(got.payload.begin(), got.payload.end()), "<p>hi</p>");
    // A direct message would have been queued before the answer went out.
    EXPECT_TRUE(b.all<DirectMessage>().empty());

    ::unsetenv("VORN_SITE_DIR");
    std::filesystem::remove_all(site);
}

// With its one-entry event channel full, b waits in the delivery of the
// direct message: no answer goes out and no command is taken, so a second
// command does not fit behind the first. Taking one event frees it all.
TEST(NetworkNode, FullEventChannelHoldsTheLoopUntilAnEventIsTaken) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    NodeOptions small;
    small.event_capacity = 1;
    small.command_capacity = 1;
    auto& b = net->start(small);
    b.drained = false;
    ASSERT_TRUE(net->connect(a, b));
    // b announces a right after this line, which fills its channel.
    ASSERT_TRUE(net->wait_for(
        [&] { return count_logs(Level::Debug, "Kademlia routing updated: " + a.peer.to_base58()) > 0; }));

    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("dm", "held")}));
    ASSERT_TRUE(net->wait_for(
        [&] { return count_logs(Level::Info, "Direct message from " + a.peer.to_base58()) == 1; }));
    // Announcements of a may still be ahead in b's loop, but the direct message
    // cannot be delivered before an event is taken.
    // A udp address fails at once; the port makes the log line this test's own.
    const std::string bad_text = "/ip4/127.0.0.1/udp/" + std::to_string(b.port);
    auto bad = *p2p::Multiaddr::from_string(bad_text);
    ASSERT_TRUE(NodeNet::send(b, Dial{bad}));
    EXPECT_FALSE(NodeNet::send(b, Dial{bad}));
    EXPECT_EQ(response_from(a, b.peer), nullptr);
    EXPECT_EQ(count_logs_starting(Level::Error, "Failed to dial " + bad_text + ": "), 0u);

    b.drained = true;
    ASSERT_TRUE(net->wait_for([&] {
        return response_from(a, b.peer) != nullptr &&
               count_logs_starting(Level::Error, "Failed to dial " + bad_text + ": ") == 1;
    }));
    EXPECT_EQ(response_from(a, b.peer)->response, accepted());
    EXPECT_EQ(b.all<DirectMessage>().size(), 1u);
    EXPECT_GE(count_logs(Level::Info, "Dialing " + bad_text), 1u);
}

TEST(NetworkNode, DroppedEventReceiverStillAnswersDirectRequests) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    auto& b = net->start();
    b.events.reset();
    ASSERT_TRUE(NodeNet::send(b, Dial{a.address}));
    ASSERT_TRUE(net->wait_for([&] { return a.count_discovered(b.peer) == 1; }));
    for (int i = 0; i < 3; ++i) {
        a.seen.clear();
        ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("dm", "to nobody")}));
        ASSERT_TRUE(net->wait_for([&] { return response_from(a, b.peer) != nullptr; }));
        EXPECT_EQ(response_from(a, b.peer)->response, accepted());
    }
}

TEST(NetworkNode, AFailedDirectRequestIsDroppedWithADebugLine) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    auto nobody = p2p::PeerId::random();  // no address known: the dial fails at once
    ASSERT_TRUE(NodeNet::send(a, SendDirect{nobody, request_of("dm", "anyone?")}));
    EXPECT_TRUE(net->wait_for([&] {
        return count_logs_starting(Level::Debug, "Dropped failed DM request to " + nobody.to_base58() +
                                                     ": dial failure") == 1;
    }));
}

TEST(NetworkNode, RecordPutByOneNodeIsFoundByAnother) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    auto& b = net->start();
    auto& c = net->start();
    ASSERT_TRUE(net->connect(a, b));
    ASSERT_TRUE(net->connect(c, a));
    ASSERT_TRUE(net->connect(c, b));
    const Bytes key{'/', 'v', '/', 'k'};
    const Bytes value{'v', 'a', 'l'};
    ASSERT_TRUE(NodeNet::send(a, PutRecord{key, value}));
    ASSERT_TRUE(NodeNet::send(c, GetRecord{key}));
    ASSERT_TRUE(net->wait_for([&] { return !c.all<RecordFound>().empty(); }));
    for (const auto* found : c.all<RecordFound>()) {
        EXPECT_EQ(found->key, key);
        EXPECT_EQ(found->value, value);
    }
    const Bytes missing{'/', 'v', '/', 'x'};
    ASSERT_TRUE(NodeNet::send(c, GetRecord{missing}));
    ASSERT_TRUE(NodeNet::send(c, GetRecord{key}));
    std::size_t before = c.all<RecordFound>().size();
    ASSERT_TRUE(net->wait_for([&] { return c.all<RecordFound>().size() > before; }));
    for (const auto* found : c.all<RecordFound>()) EXPECT_EQ(found->key, key);
}

// The local store refuses a value of 66,560 bytes; one byte less is stored.
TEST(NetworkNode, RefusedCommandsAreLoggedWithTheirTexts) {
    NODE_NET_OR_SKIP(net);
    auto& a = net->start();
    const std::string too_large = std::string("Failed to put DHT record: ") + p2p::kad::value_too_large_text;
    const std::size_t warnings_before = count_logs_starting(Level::Warn, "Failed to put DHT record: ");
    const std::size_t too_large_before = count_logs(Level::Warn, too_large);
    const std::string bad_text = "/ip4/127.0.0.1/udp/" + std::to_string(a.port);
    ASSERT_TRUE(NodeNet::send(a, PutRecord{Bytes{'/', 'o', 'k'}, Bytes(66'559, 1)}));
    ASSERT_TRUE(NodeNet::send(a, PutRecord{Bytes{'/', 'b', 'i', 'g'}, Bytes(66'560, 1)}));
    ASSERT_TRUE(NodeNet::send(a, Dial{*p2p::Multiaddr::from_string(bad_text)}));
    // Commands are handled in order, so the dial's line comes after both puts.
    ASSERT_TRUE(net->wait_for([&] { return count_logs_starting(Level::Error, "Failed to dial " + bad_text + ": ") == 1; }));
    EXPECT_EQ(count_logs_starting(Level::Warn, "Failed to put DHT record: ") - warnings_before, 1u);
    EXPECT_EQ(count_logs(Level::Warn, too_large) - too_large_before, 1u);
    EXPECT_EQ(count_logs(Level::Info, "Dialing " + bad_text), 1u);
}

// Each node in its own namespace, joined by a veth link: mDNS finds the other,
// and the connection's routing update that follows announces nothing new.
TEST(NetworkNode, PeerDiscoveredOnceAcrossMdnsAndRoutingUpdates) {
    auto link = LinkedNamespaces::create("node");
    if (!link) GTEST_SKIP() << "needs root and ip to link two namespaces";
    auto first = NodeNet::inside(link->first());
    auto second = NodeNet::inside(link->second());
    ASSERT_TRUE(first && second);
    NodeOptions on_first;
    on_first.listen_ip = LinkedNamespaces::first_address;
    NodeOptions on_second;
    on_second.listen_ip = LinkedNamespaces::second_address;
    auto& a = first->start(on_first);
    auto& b = second->start(on_second);
    ASSERT_TRUE(first->wait_for([&] { return a.count_discovered(b.peer) == 1; }));
    // b announces its loopback address too; the pair for the link may come second.
    const std::string heard = "mDNS discovered peer: " + b.peer.to_base58() + " at /ip4/" +
                              LinkedNamespaces::second_address + "/tcp/" + std::to_string(b.port);
    EXPECT_TRUE(first->wait_for([&] { return count_logs_starting(Level::Info, heard) >= 1; }));
    // The mDNS address put into Kademlia lets a look-up reach b by peer id alone.
    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("dm", "found you")}));
    ASSERT_TRUE(first->wait_for([&] { return response_from(a, b.peer) != nullptr; }));
    ASSERT_TRUE(first->wait_for(
        [&] { return count_logs(Level::Debug, "Kademlia routing updated: " + b.peer.to_base58()) > 0; }));
    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("dm", "marker")}));
    // Every event up to the marker's response (the second) is taken before they are counted.
    ASSERT_TRUE(first->wait_for([&] { return a.all<DirectResponse>().size() >= 2; }));
    EXPECT_EQ(a.count_discovered(b.peer), 1u) << "mDNS and the routing update together announce b once";
    a.seen.clear();
    ASSERT_TRUE(NodeNet::send(a, SendDirect{b.peer, request_of("dm", "marker")}));
    ASSERT_TRUE(first->wait_for([&] { return response_from(a, b.peer) != nullptr; }));
    EXPECT_EQ(a.count_discovered(b.peer), 0u);  // none since the clear: still the one above
}

}  // namespace
}  // namespace vorn::test
