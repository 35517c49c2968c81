// The node's behaviour as built: every member with the node's settings and the
// node's peer id, and the program stop of a set-up check that fails.
#include <gtest/gtest.h>

#include "core/network/node_behaviour.hpp"
#include "core/network/program_stop.hpp"

namespace vorn {
namespace {

TEST(NodeBehaviour, MembersCarryTheNodeSettings) {
    auto keypair = p2p::Ed25519Keypair::generate();
    auto local = p2p::PeerId::from_public_key(keypair.public_key());
    auto behaviour = build_behaviour(keypair);
    ASSERT_NE(behaviour, nullptr);
    ASSERT_NE(behaviour->mdns, nullptr);

    const auto& kad = behaviour->kademlia.config();
    EXPECT_EQ(kad.protocol_names, std::vector<std::string>{"/vorn/kad/1.0.0"});
    EXPECT_EQ(kad.mode, p2p::kad::Mode::server);
    EXPECT_EQ(kad.query_timeout, std::chrono::seconds(60));
    EXPECT_EQ(kad.replication_factor, 20u);
    EXPECT_EQ(behaviour->kademlia.local_peer_id(), local);
    EXPECT_EQ(behaviour->kademlia.store().local_peer(), local);
    EXPECT_EQ(behaviour->kademlia.store().config().max_records, 1024u);
    EXPECT_EQ(behaviour->kademlia.store().config().max_value_bytes, 66'560u);

    const auto& gossip = behaviour->gossipsub.router().config();
    EXPECT_EQ(gossip.heartbeat_interval, std::chrono::seconds(5));
    EXPECT_EQ(gossip.validation_mode, p2p::gossipsub::ValidationMode::permissive);
    EXPECT_EQ(gossip.d, 2u);
    EXPECT_EQ(gossip.d_low, 1u);
    EXPECT_EQ(gossip.d_high, 4u);
    EXPECT_EQ(gossip.d_out, 1u);
    EXPECT_EQ(gossip.max_transmit_size, 65'536u);
    EXPECT_EQ(behaviour->gossipsub.local_peer(), local);

    const auto& identify = behaviour->identify.config();
    EXPECT_EQ(identify.protocol_version, "/vorn/id/1.0.0");
    EXPECT_EQ(identify.agent_version.size(), 18u);
    EXPECT_EQ(identify.local_public_key, keypair.public_key());
    EXPECT_EQ(identify.interval, std::chrono::seconds(300));
}

TEST(NodeBehaviour, LocalStoreRefusesTheFirstValueAtTheLimit) {
    auto behaviour = build_behaviour(p2p::Ed25519Keypair::generate());
    struct Case {
        std::size_t size;
        bool stored;
    };
    for (const Case c : {Case{66'559, true}, Case{66'560, false}}) {
        p2p::kad::Record record{p2p::kad::Bytes{'/', 'k'}, p2p::kad::Bytes(c.size, 7), std::nullopt, std::nullopt};
        auto put = behaviour->kademlia.put_record(std::move(record), 1);
        EXPECT_EQ(put.ok(), c.stored) << c.size;
        if (!put.ok()) {
            EXPECT_EQ(put.error().describe(), p2p::kad::value_too_large_text);
        }
    }
}

TEST(NodeBehaviourDeathTest, FailedSetUpCheckStopsTheProgramWithItsMessage) {
    for (const char* message : {"Failed to create mDNS behaviour", "Valid gossipsub config",
                                "Failed to create gossipsub behaviour"}) {
        EXPECT_EXIT(stop_program(message, p2p::Error("the cause")), testing::ExitedWithCode(101),
                    std::string(message) + ": the cause")
            << message;
    }
}

}  // namespace
}  // namespace vorn
