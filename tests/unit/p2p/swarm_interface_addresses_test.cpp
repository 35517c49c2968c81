// A listener on 0.0.0.0 (or ::) follows the host's interface addresses of its
// family: in a network namespace of the test's own, an address added after
// start becomes a listen address another swarm can connect to, and a removed
// one expires. IPv6 link-local addresses, undialable without a zone, are not listed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tests/support/private_network.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

namespace {

using Harness = vorn_test::SwarmHarness<vorn_test::StreamBehaviour>;
using Event = Harness::Event;
namespace ev = p2p::swarm::event;
namespace sw = p2p::swarm;

// Swarm with no protocols, built on the shared test config.
std::unique_ptr<Harness> make() {
    return std::make_unique<Harness>(std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{}),
                                     vorn_test::test_swarm_config(), 2);
}

// Runs a shell command with its output discarded and succeeds only on exit status zero.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Predicate factory: matches an event of type E whose address equals the one given. It is used for
// both new and expired listen addresses.
template <class E>
auto reported = [](const p2p::Multiaddr& address) {
    return [address](const Event& e) {
        const auto* x = std::get_if<E>(&e);
        return x && x->address == address;
    };
};

// Takes a copy of the current listen addresses inside with_swarm and checks whether the address is
// among them.
bool listed(Harness& h, const p2p::Multiaddr& address) {
    auto all = h.with_swarm([](Harness::Swarm& s) { return s.listen_addresses(); });
    return std::find(all.begin(), all.end(), address) != all.end();
}

TEST(SwarmInterfaceAddresses, AnAddressAddedAfterStartIsListenedOnAndARemovedOneExpires) {
    // Returns false when no namespace could be entered, and the test is then skipped. A failed
    // ASSERT inside only leaves the lambda.
    const bool entered = vorn_test::run_in_private_network([] {
        auto node = make();
        ASSERT_TRUE(node->with_swarm(
            [](Harness::Swarm& s) { return s.listen_on(*p2p::Multiaddr::from_string("/ip4/0.0.0.0/tcp/0")); }));
        auto first = node->wait_for([](const Event& e) { return std::holds_alternative<ev::NewListenAddr>(e); });
        ASSERT_TRUE(first);
        const auto loopback = std::get<ev::NewListenAddr>(*first).address;
        ASSERT_EQ(loopback.to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << loopback.to_string();
        // The port comes from the tcp component of the loopback address. The added address is
        // expected on that same port, since one wildcard listener serves every interface address.
        const auto port = loopback.components()[1].port();
        ASSERT_TRUE(port);
        const auto added = *p2p::Multiaddr::from_string("/ip4/10.77.0.1/tcp/" + std::to_string(*port));

        // The address is added to lo after the listener started, and a NewListenAddr event for it
        // must follow.
        ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev lo"));
        ASSERT_TRUE(node->wait_for(reported<ev::NewListenAddr>(added)));
        EXPECT_TRUE(listed(*node, added));
        EXPECT_TRUE(listed(*node, loopback));
        // The new address is real: another swarm reaches the node there.
        auto other = make();
        // Connecting through the new address with the node's peer id proves it is really listened
        // on.
        EXPECT_TRUE(other->connect(*node, *added.with_p2p(node->peer_id())));

        // Removing the address expires only that address, and loopback stays listed.
        ASSERT_TRUE(run("ip addr del 10.77.0.1/24 dev lo"));
        ASSERT_TRUE(node->wait_for(reported<ev::ExpiredListenAddr>(added)));
        EXPECT_FALSE(listed(*node, added));
        EXPECT_TRUE(listed(*node, loopback));
    });
    if (!entered) GTEST_SKIP() << "needs root to create a network namespace";
}

TEST(SwarmInterfaceAddresses, AnIpv6ListenerFollowsIpv6AddressesButNotLinkLocalOrIpv4Ones) {
    const bool entered = vorn_test::run_in_private_network([] {
        // No duplicate address detection, so each address is usable at once.
        ASSERT_TRUE(run("ip -6 addr add fe80::78/64 dev lo nodad"));  // there from the start
        auto node = make();
        ASSERT_TRUE(node->with_swarm(
            [](Harness::Swarm& s) { return s.listen_on(*p2p::Multiaddr::from_string("/ip6/::/tcp/0")); }));
        auto first = node->wait_for([](const Event& e) { return std::holds_alternative<ev::NewListenAddr>(e); });
        ASSERT_TRUE(first) << "no IPv6 listen address (is IPv6 off here?)";
        const auto loopback = std::get<ev::NewListenAddr>(*first).address;
        // The size is checked first so the tcp component is never read from an address of another
        // shape.
        const auto port = loopback.components().size() == 2 ? loopback.components()[1].port() : std::nullopt;
        ASSERT_TRUE(port) << loopback.to_string();
        const std::string tcp = "/tcp/" + std::to_string(*port);
        // The first address announced must be ::1 on the chosen port.
        ASSERT_EQ(loopback, *p2p::Multiaddr::from_string("/ip6/::1" + tcp)) << loopback.to_string();
        const auto link_local = *p2p::Multiaddr::from_string("/ip6/fe80::77" + tcp);
        EXPECT_FALSE(listed(*node, *p2p::Multiaddr::from_string("/ip6/fe80::78" + tcp)));
        const auto other_family = *p2p::Multiaddr::from_string("/ip4/10.77.0.2" + tcp);
        const auto added = *p2p::Multiaddr::from_string("/ip6/fd77::1" + tcp);

        // Link-local, then IPv4, then the fd77::1 address. Only the last should be announced.
        ASSERT_TRUE(run("ip -6 addr add fe80::77/64 dev lo nodad"));
        ASSERT_TRUE(run("ip addr add 10.77.0.2/24 dev lo"));
        ASSERT_TRUE(run("ip -6 addr add fd77::1/64 dev lo nodad"));
        ASSERT_TRUE(node->wait_for(reported<ev::NewListenAddr>(added)));
        // The kernel reports changes in order: the two before it gave nothing.
        EXPECT_FALSE(node->wait_for(reported<ev::NewListenAddr>(link_local), std::chrono::milliseconds(0)));
        EXPECT_FALSE(node->wait_for(reported<ev::NewListenAddr>(other_family), std::chrono::milliseconds(0)));
        EXPECT_TRUE(listed(*node, added));
        EXPECT_TRUE(listed(*node, loopback));
        EXPECT_FALSE(listed(*node, link_local));
        EXPECT_FALSE(listed(*node, other_family));
        auto other = make();
        EXPECT_TRUE(other->connect(*node, *added.with_p2p(node->peer_id())));

        // Both are removed, but only fd77::1 expires. The link-local address was never announced,
        // so it has nothing to expire.
        ASSERT_TRUE(run("ip -6 addr del fe80::77/64 dev lo"));
        ASSERT_TRUE(run("ip -6 addr del fd77::1/64 dev lo"));
        ASSERT_TRUE(node->wait_for(reported<ev::ExpiredListenAddr>(added)));
        EXPECT_FALSE(node->wait_for(reported<ev::ExpiredListenAddr>(link_local), std::chrono::milliseconds(0)));
        EXPECT_FALSE(listed(*node, added));
        EXPECT_TRUE(listed(*node, loopback));
    });
    if (!entered) GTEST_SKIP() << "needs root to create a network namespace";
}

}  // namespace
