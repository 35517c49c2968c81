// The gossipsub router on an in-memory network: meshes, propagation, gossip,
// backoff, limits and publish errors.
#include "p2p/protocols/gossipsub/router.hpp"

#include <gtest/gtest.h>

#include "gossipsub_test_net.hpp"
#include "p2p/protocols/gossipsub/publish_error.hpp"

namespace {

using namespace gossipsub_test;
using namespace p2p::gossipsub;

// Every test in this file subscribes and publishes on this one topic.
const TopicHash topic{"chat"};

TEST(GossipsubRouter, MeshOfSixNodesStaysBetweenDLowAndDHigh) {
    struct Case {
        Config config;
    };
    Config defaults;
    defaults.validation_mode = ValidationMode::permissive;
    // The same checks run twice: once with the small mesh values, and once with the default Config
    // with validation relaxed to permissive.
    for (const auto& config : {small_mesh_config(), defaults}) {
        Net net(6, config);
        net.connect_all();
        for (auto& r : net.routers) ASSERT_TRUE(r->subscribe(topic, net.now).ok());
        net.settle();
        // Ten heartbeats give the routers time to graft and prune until every mesh settles inside
        // the bounds.
        net.heartbeats(10);
        for (std::size_t i = 0; i < 6; ++i) {
            auto mesh = net.at(i).mesh_peers(topic);
            EXPECT_GE(mesh.size(), config.d_low) << "node " << i;
            EXPECT_LE(mesh.size(), config.d_high) << "node " << i;
            // Meshes are symmetric once settled.
            for (const auto& p : mesh) {
                // net.index maps a peer id back to its router, so the mesh on the other side can
                // be read and checked to contain node i.
                auto other = net.at(net.index.at(p)).mesh_peers(topic);
                EXPECT_NE(std::find(other.begin(), other.end(), net.ids[i]), other.end());
            }
        }
    }
}

TEST(GossipsubRouter, OversubscribedMeshIsPrunedBackToD) {
    auto config = small_mesh_config();
    Net net(7, config);
    net.connect_all();
    // Nodes 1 to 6 subscribe and settle before node 0 joins, so node 0 finds six topic peers at
    // once.
    for (std::size_t i = 1; i < 7; ++i) ASSERT_TRUE(net.at(i).subscribe(topic, net.now).ok());
    net.settle();
    ASSERT_TRUE(net.at(0).subscribe(topic, net.now).ok());
    net.settle();
    for (std::size_t i = 1; i < 7; ++i) {
        Rpc graft;
        graft.graft.push_back(Graft{topic});
        // Each GRAFT is handed straight to node 0 as if peer i had sent it, without going through
        // the network's own traffic.
        net.at(0).handle_rpc(net.ids[i], graft, net.now);
    }
    net.settle();
    // Node 0 dialled everyone: GRAFTs of outbound peers are taken even beyond D_high.
    EXPECT_GT(net.at(0).mesh_peers(topic).size(), config.d_high);
    // One heartbeat interval later, node 0 prunes its oversized mesh back to exactly D.
    net.at(0).heartbeat(net.now + config.heartbeat_interval);
    EXPECT_EQ(net.at(0).mesh_peers(topic).size(), config.d);
}

TEST(GossipsubRouter, MessageReachesEveryNodeOnceAcrossALine) {
    Net net(4, small_mesh_config());
    net.connect(0, 1);
    net.connect(1, 2);
    net.connect(2, 3);
    for (auto& r : net.routers) ASSERT_TRUE(r->subscribe(topic, net.now).ok());
    net.settle();
    auto id = net.at(0).publish(topic, Bytes{'h', 'i'}, net.now);
    ASSERT_TRUE(id.ok()) << id.error().describe();
    net.settle();
    EXPECT_TRUE(net.messages(0).empty());  // not delivered to ourselves
    for (std::size_t i = 1; i < 4; ++i) {
        auto got = net.messages(i);
        // Exactly one delivery per node shows that copies arriving over the mesh more than once
        // are filtered.
        ASSERT_EQ(got.size(), 1u) << "node " << i;
        EXPECT_EQ(got[0].message_id, *id);
        EXPECT_EQ(got[0].message.data, (Bytes{'h', 'i'}));
        EXPECT_EQ(got[0].message.source, net.ids[0]);
        // Each node hears the message from its predecessor on the line, so the propagation source
        // is node i-1 while the source stays node 0.
        EXPECT_EQ(got[0].propagation_source, net.ids[i - 1]);
    }
}

TEST(GossipsubRouter, PublishErrors) {
    Net net(2, small_mesh_config());
    // Alone: nobody to send to.
    auto alone = net.at(0).publish(topic, Bytes{1}, net.now);
    // Node 0 has no peers at all, so publish fails with insufficient_peers, and the error message
    // is that code's name.
    ASSERT_FALSE(alone.ok());
    EXPECT_EQ(alone.error().code(), make_error_code(PublishError::insufficient_peers));
    EXPECT_EQ(alone.error().message(), "InsufficientPeers");

    net.connect(0, 1);
    ASSERT_TRUE(net.at(1).subscribe(topic, net.now).ok());
    net.settle();
    // Find the data size whose encoded message is exactly 65,536 bytes: the
    // size grows one for one with the data in this range.
    auto size_for = [&](std::size_t n) {
        return encode_message(build_message(Signed{net.keys[0]}, topic, Bytes(n, 0), 1)).size();
    };
    // The overhead is measured at 60000 data bytes and subtracted from 65536. For example, an
    // overhead of 120 bytes would give n = 65416, and the assert below confirms the result
    // exactly.
    std::size_t n = 65536 - (size_for(60000) - 60000);
    ASSERT_EQ(size_for(n), 65536u);
    auto fits = net.at(0).publish(topic, Bytes(n, 0xaa), net.now);
    EXPECT_TRUE(fits.ok()) << fits.error().describe();
    // One byte more than n encodes to 65,537 bytes, so this publish is refused.
    auto too_big = net.at(0).publish(topic, Bytes(n + 1, 0xaa), net.now);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error().message(), "MessageTooLarge");
    net.settle();
    auto got = net.messages(1);
    ASSERT_EQ(got.size(), 1u);
    // Only the publish that fits reaches node 1, with all n bytes intact.
    EXPECT_EQ(got[0].message.data.size(), n);
}

TEST(GossipsubRouter, SubscribeReportsWhetherItWasNew) {
    Net net(1, small_mesh_config());
    // subscribe returns true only when the topic was not yet subscribed. unsubscribe returns true
    // only when it actually removed a subscription.
    EXPECT_EQ(*net.at(0).subscribe(topic, net.now), true);
    EXPECT_EQ(*net.at(0).subscribe(topic, net.now), false);
    EXPECT_TRUE(net.at(0).unsubscribe(topic, net.now));
    EXPECT_FALSE(net.at(0).unsubscribe(topic, net.now));
}

TEST(GossipsubRouter, SubscriptionEventsAndFloodPublishToNonMeshPeers) {
    Net net(3, small_mesh_config());
    net.connect_all();
    ASSERT_TRUE(net.at(1).subscribe(topic, net.now).ok());
    ASSERT_TRUE(net.at(2).subscribe(topic, net.now).ok());
    net.settle();
    std::size_t subscribed = 0;
    for (const auto& e : net.events[0])
        if (auto* s = std::get_if<events::Subscribed>(&e)) subscribed += s->topic == topic;
    EXPECT_EQ(subscribed, 2u);
    // Node 0 is not subscribed: flood publishing still reaches both.
    ASSERT_TRUE(net.at(0).publish(topic, Bytes{1}, net.now).ok());
    net.settle();
    EXPECT_EQ(net.messages(1).size(), 1u);
    EXPECT_EQ(net.messages(2).size(), 1u);

    ASSERT_TRUE(net.at(2).unsubscribe(topic, net.now));
    net.settle();
    bool unsubscribed = false;
    for (const auto& e : net.events[0])
        if (auto* u = std::get_if<events::Unsubscribed>(&e)) unsubscribed |= u->peer == net.ids[2];
    EXPECT_TRUE(unsubscribed);
    // After node 2 unsubscribes, node 0 lists only node 1 as a peer on the topic.
    EXPECT_EQ(net.at(0).topic_peers(topic), std::vector<p2p::PeerId>{net.ids[1]});
}

TEST(GossipsubRouter, MessagesNamingUsAsSourceAreRejected) {
    Net net(2, small_mesh_config());
    net.connect(0, 1);
    ASSERT_TRUE(net.at(0).subscribe(topic, net.now).ok());
    ASSERT_TRUE(net.at(1).subscribe(topic, net.now).ok());
    net.settle();
    // Node 1 sends node 0 a message signed with node 0's own key.
    Rpc rpc;
    // The message names node 0 as its source and carries a valid signature from node 0's key.
    // Arriving from node 1, it must still not be delivered at node 0.
    rpc.messages.push_back(build_message(Signed{net.keys[0]}, topic, Bytes{1}, 99));
    net.at(0).handle_rpc(net.ids[1], rpc, net.now);
    net.settle();
    EXPECT_TRUE(net.messages(0).empty());
}

TEST(GossipsubRouter, PresentBadSignatureIsDroppedAndNotForwarded) {
    Net net(3, small_mesh_config());
    net.connect(0, 1);
    net.connect(1, 2);
    for (auto& r : net.routers) ASSERT_TRUE(r->subscribe(topic, net.now).ok());
    net.settle();
    auto raw = build_message(Signed{net.keys[0]}, topic, Bytes{1}, 5);
    (*raw.signature)[10] ^= 0x40;
    Rpc rpc;
    rpc.messages.push_back(raw);
    net.at(1).handle_rpc(net.ids[0], rpc, net.now);
    net.settle();
    EXPECT_TRUE(net.messages(1).empty());
    // Node 2 also gets nothing, which shows that node 1 did not forward the message it rejected.
    EXPECT_TRUE(net.messages(2).empty());
    // An unsigned anonymous message passes permissive validation.
    Rpc anon;
    anon.messages.push_back(build_message(Anonymous{}, topic, Bytes{2}, 0));
    net.at(1).handle_rpc(net.ids[0], anon, net.now);
    net.settle();
    ASSERT_EQ(net.messages(1).size(), 1u);
    EXPECT_FALSE(net.messages(1)[0].message.source.has_value());
    // The anonymous message is delivered at node 1 and also forwarded on to node 2.
    EXPECT_EQ(net.messages(2).size(), 1u);
}

TEST(GossipsubRouter, GossipLetsAPeerOutsideTheMeshFetchAMessage) {
    Net net(3, small_mesh_config());
    net.connect(0, 1);
    net.connect(0, 2);
    for (auto& r : net.routers) ASSERT_TRUE(r->subscribe(topic, net.now).ok());
    net.settle();
    // Node 2 leaves node 0's mesh, so a message from node 1 reaches it only by gossip.
    Rpc prune;
    // A PRUNE from node 2 with a 60-second backoff removes node 2 from node 0's mesh but keeps the
    // link between them.
    prune.prune.push_back(Prune{topic, 60});
    net.at(0).handle_rpc(net.ids[2], prune, net.now);
    Rpc from_1;
    from_1.messages.push_back(build_message(Signed{net.keys[1]}, topic, Bytes{8}, 1));
    net.at(0).handle_rpc(net.ids[1], from_1, net.now);
    net.settle();
    ASSERT_TRUE(net.messages(2).empty());
    // The heartbeat sends node 2 an IHAVE for the cached message, since node 2 is outside the
    // mesh. Node 2 replies with IWANT, and node 0 answers with the message during settle.
    net.heartbeats(1);
    bool ihave_to_2 = false, iwant_from_2 = false;
    for (const auto& [peer, rpc] : net.sent[0]) ihave_to_2 |= peer == net.ids[2] && !rpc.ihave.empty();
    for (const auto& [peer, rpc] : net.sent[2]) iwant_from_2 |= peer == net.ids[0] && !rpc.iwant.empty();
    EXPECT_TRUE(ihave_to_2);
    EXPECT_TRUE(iwant_from_2);
    auto got = net.messages(2);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].propagation_source, net.ids[0]);
    EXPECT_EQ(got[0].message.source, net.ids[1]);
}

TEST(GossipsubRouter, IWantIsAnsweredAtMostThreeTimesPerPeer) {
    Net net(2, small_mesh_config());
    net.connect(0, 1);
    ASSERT_TRUE(net.at(0).subscribe(topic, net.now).ok());
    ASSERT_TRUE(net.at(1).subscribe(topic, net.now).ok());
    net.settle();
    auto id = net.at(0).publish(topic, Bytes{3}, net.now);
    ASSERT_TRUE(id.ok());
    net.settle();
    // Earlier traffic is cleared from the record. The answers below are read straight from
    // next_output, without settle.
    net.sent[0].clear();
    for (int i = 0; i < 5; ++i) {
        Rpc want;
        want.iwant.push_back(IWant{{*id}});
        // Node 0 receives five identical IWANT requests for the same id from the same peer.
        net.at(0).handle_rpc(net.ids[1], want, net.now);
    }
    std::size_t answers = 0;
    while (auto out = net.at(0).next_output())
        if (auto* s = std::get_if<SendRpc>(&*out)) answers += s->rpc.messages.size();
    // Only three of the five requests are answered with the message.
    EXPECT_EQ(answers, 3u);
}

TEST(GossipsubRouter, IHaveLimitsPerHeartbeat) {
    auto config = small_mesh_config();
    // The ids node 0 will ask one peer for are capped at 20 per heartbeat, and the IHAVEs it takes
    // from one peer are capped at 3 per heartbeat.
    config.max_ihave_length = 20;
    config.max_ihave_messages = 3;
    Net net(2, config);
    net.connect(0, 1);
    ASSERT_TRUE(net.at(0).subscribe(topic, net.now).ok());
    net.settle();
    auto ihave_with = [&](int first, int count) {
        Rpc rpc;
        IHave ih{topic, {}};
        for (int i = first; i < first + count; ++i) ih.message_ids.push_back(MessageId::from_text("m" + std::to_string(i)));
        rpc.ihave.push_back(ih);
        return rpc;
    };
    auto asked = [&] {
        std::size_t n = 0;
        while (auto out = net.at(0).next_output())
            if (auto* s = std::get_if<SendRpc>(&*out))
                for (const auto& w : s->rpc.iwant) n += w.message_ids.size();
        return n;
    };
    // Of the 50 ids offered, only the first 20 are asked for, which uses up the id budget for this
    // heartbeat.
    net.at(0).handle_rpc(net.ids[1], ihave_with(0, 50), net.now);  // cut to 20 ids
    EXPECT_EQ(asked(), 20u);
    net.at(0).handle_rpc(net.ids[1], ihave_with(100, 5), net.now);  // 20 asked already
    EXPECT_EQ(asked(), 0u);
    // The heartbeat resets both per-heartbeat counters.
    net.heartbeats(1);
    net.at(0).handle_rpc(net.ids[1], ihave_with(200, 5), net.now);
    net.at(0).handle_rpc(net.ids[1], ihave_with(300, 5), net.now);
    net.at(0).handle_rpc(net.ids[1], ihave_with(400, 5), net.now);
    net.at(0).handle_rpc(net.ids[1], ihave_with(500, 5), net.now);  // the 4th IHAVE this heartbeat
    // Three IHAVEs of five ids each are taken, and the fourth goes over max_ihave_messages, so 15
    // ids are asked for rather than 20.
    EXPECT_EQ(asked(), 15u);
}

TEST(GossipsubRouter, GraftDuringBackoffIsAnsweredWithPrune) {
    Net net(2, small_mesh_config());
    net.connect(0, 1);
    ASSERT_TRUE(net.at(0).subscribe(topic, net.now).ok());
    ASSERT_TRUE(net.at(1).subscribe(topic, net.now).ok());
    net.settle();
    ASSERT_EQ(net.at(0).mesh_peers(topic).size(), 1u);
    // Node 1 prunes us with a backoff; we must not graft it again before it ends.
    Rpc prune;
    prune.prune.push_back(Prune{topic, 30});
    // The PRUNE removes node 1 from the mesh at once and starts a 30-second backoff for it.
    net.at(0).handle_rpc(net.ids[1], prune, net.now);
    ASSERT_TRUE(net.at(0).mesh_peers(topic).empty());
    // Five seconds later the backoff is still running, so the heartbeat does not graft node 1
    // back, even though the mesh is empty.
    net.at(0).heartbeat(net.now + std::chrono::seconds(5));
    EXPECT_TRUE(net.at(0).mesh_peers(topic).empty());
    // A GRAFT from it inside the backoff gets a PRUNE back.
    while (net.at(0).next_output()) {
    }
    Rpc graft;
    graft.graft.push_back(Graft{topic});
    // The GRAFT arrives at second 6, inside the 30-second backoff.
    net.at(0).handle_rpc(net.ids[1], graft, net.now + std::chrono::seconds(6));
    bool pruned = false;
    while (auto out = net.at(0).next_output())
        if (auto* s = std::get_if<SendRpc>(&*out))
            for (const auto& p : s->rpc.prune) pruned |= p.topic == topic && p.backoff_seconds == 60u;
    EXPECT_TRUE(pruned);
    EXPECT_TRUE(net.at(0).mesh_peers(topic).empty());
    // After backoff and slack the heartbeat grafts it again.
    net.at(0).heartbeat(net.now + std::chrono::seconds(6 + 60 + 6));
    EXPECT_EQ(net.at(0).mesh_peers(topic).size(), 1u);
}

TEST(GossipsubRouter, UnsupportedPeerIsForgottenAndReported) {
    Net net(2, small_mesh_config());
    net.connect(0, 1);
    ASSERT_TRUE(net.at(1).subscribe(topic, net.now).ok());
    net.settle();
    ASSERT_EQ(net.at(0).topic_peers(topic).size(), 1u);
    // Marking the peer as not supporting gossipsub removes it from the topic's peers and raises a
    // GossipsubNotSupported event.
    net.at(0).set_peer_kind(net.ids[1], PeerKind::not_supported);
    net.settle();
    EXPECT_TRUE(net.at(0).topic_peers(topic).empty());
    bool reported = false;
    for (const auto& e : net.events[0]) reported |= std::holds_alternative<events::GossipsubNotSupported>(e);
    EXPECT_TRUE(reported);
}

}  // namespace
