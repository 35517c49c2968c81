// The node's behaviour as built: every member with the node's settings and the
// node's peer id, and each set-up check that can fail, driven into failure.
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "core/network/node_behaviour.hpp"

namespace vorn {
namespace {

// Every member is built from one keypair, so each reports the peer id derived from its public key.
// The store caps values at 66'560 bytes, 65 × 1'024, which is 1'024 more than gossip's 65'536
// transmit size, and the mesh target d of 2 lies between d_low 1 and d_high 4. Only the agent
// version's length is pinned, not its text.
TEST(NodeBehaviour, MembersCarryTheNodeSettings) {
    auto keypair = p2p::Ed25519Keypair::generate();
    auto local = p2p::PeerId::from_public_key(keypair.public_key());
    auto built = build_behaviour(keypair);
    ASSERT_TRUE(built) << built.error().describe();
    auto& behaviour = *built;
    EXPECT_EQ(behaviour->mdns.config().local_peer, local);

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

// The value limit is exclusive: a value one byte under max_value_bytes is stored, and one of
// exactly that size is refused with the library's too-large text.
TEST(NodeBehaviour, LocalStoreRefusesTheFirstValueAtTheLimit) {
    auto built = build_behaviour(p2p::Ed25519Keypair::generate());
    ASSERT_TRUE(built);
    auto& behaviour = *built;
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

// Each spoil breaks one setting, and the error must read as the check's name, a colon and the
// library's cause. Classing an error as a check failure needs more than a check's text: a check
// name given as the cause under another context does not count.
TEST(NodeBehaviour, EachFailedSettingsCheckGivesItsMessageAroundTheCause) {
    struct Case {
        std::string_view check;
        std::function<void(BehaviourSettings&)> spoil;
        std::string cause;
    };
    const Case cases[] = {
        {kKademliaConfigCheck, [](BehaviourSettings& s) { s.kademlia.protocol_names.clear(); },
         "at least one Kademlia protocol name is needed"},
        {kGossipsubConfigCheck, [](BehaviourSettings& s) { s.gossipsub.max_transmit_size = 99; },
         "The maximum transmit size must be at least 100 bytes"},
        // The node signs what it publishes; anonymous validation would refuse its own messages.
        {kGossipsubCheck,
         [](BehaviourSettings& s) { s.gossipsub.validation_mode = p2p::gossipsub::ValidationMode::anonymous; },
         "Signed messages cannot be published under anonymous validation"},
    };
    for (const Case& c : cases) {
        BehaviourSettings settings = node_behaviour_settings();
        c.spoil(settings);
        auto built = build_behaviour(p2p::Ed25519Keypair::generate(), settings);
        ASSERT_FALSE(built) << c.check;
        EXPECT_EQ(built.error().describe(), std::string(c.check) + ": " + c.cause);
        EXPECT_TRUE(is_behaviour_check_failure(built.error())) << c.check;
    }
    EXPECT_FALSE(is_behaviour_check_failure(p2p::Error("cause").context("Failed to configure DNS")));
    EXPECT_FALSE(is_behaviour_check_failure(p2p::Error(std::string(kMdnsCheck)).context("Failed to create network")));
}

// A system that refuses netlink sockets (a sandbox, say) refuses the
// interface-change registration. In a child of its own, behind a seccomp
// filter that fails only that socket call.
TEST(NodeBehaviourDeathTest, RefusedInterfaceRegistrationGivesTheMdnsCheckWithTheSystemError) {
    auto keypair = p2p::Ed25519Keypair::generate();
    // Runs only in the death-test child, so the filter never reaches the test process itself.
    auto netlink_refused = [&] {
        // On other architectures the filter lets everything through; on x86-64 it fails socket
        // calls whose first argument, the domain, is AF_NETLINK with EACCES and allows all other
        // calls. Jump offsets count instructions to skip, so when the call is not socket, 3 lands
        // on the final allow.
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_socket, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EACCES & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        // The program length is the count of filter instructions, nine here.
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // No-new-privileges has to be set before an unprivileged process may install a filter;
        // exit code 2 keeps a failed set-up apart from a wrong result.
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            std::_Exit(2);
        auto built = build_behaviour(keypair);
        const bool refused = !built && is_behaviour_check_failure(built.error());
        // EXPECT_EXIT matches its pattern against the child's standard error, so the outcome is
        // printed there; the expected text pairs the mDNS check name with the system message for
        // EACCES. _Exit skips destructors and exit handlers in the forked child.
        std::fprintf(stderr, "%s\n", built ? "built" : built.error().describe().c_str());
        std::_Exit(refused ? 0 : 1);
    };
    EXPECT_EXIT(netlink_refused(), testing::ExitedWithCode(0), "Failed to create mDNS behaviour: Permission denied");
}

}  // namespace
}  // namespace vorn
