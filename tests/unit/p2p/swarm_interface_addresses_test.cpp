// A listener on 0.0.0.0 follows the host's interface addresses: in a network
// namespace of the test's own, an address added after start becomes a listen
// address another swarm can connect to, and a removed one expires.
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

std::unique_ptr<Harness> make() {
    return std::make_unique<Harness>(std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{}),
                                     vorn_test::test_swarm_config(), 2);
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

template <class E>
auto reported = [](const p2p::Multiaddr& address) {
    return [address](const Event& e) {
        const auto* x = std::get_if<E>(&e);
        return x && x->address == address;
    };
};

bool listed(Harness& h, const p2p::Multiaddr& address) {
    auto all = h.with_swarm([](Harness::Swarm& s) { return s.listen_addresses(); });
    return std::find(all.begin(), all.end(), address) != all.end();
}

TEST(SwarmInterfaceAddresses, AnAddressAddedAfterStartIsListenedOnAndARemovedOneExpires) {
    const bool entered = vorn_test::run_in_private_network([] {
        auto node = make();
        ASSERT_TRUE(node->with_swarm(
            [](Harness::Swarm& s) { return s.listen_on(*p2p::Multiaddr::from_string("/ip4/0.0.0.0/tcp/0")); }));
        auto first = node->wait_for([](const Event& e) { return std::holds_alternative<ev::NewListenAddr>(e); });
        ASSERT_TRUE(first);
        const auto loopback = std::get<ev::NewListenAddr>(*first).address;
        ASSERT_EQ(loopback.to_string().rfind("/ip4/127.0.0.1/tcp/", 0), 0u) << loopback.to_string();
        const auto port = loopback.components()[1].port();
        ASSERT_TRUE(port);
        const auto added = *p2p::Multiaddr::from_string("/ip4/10.77.0.1/tcp/" + std::to_string(*port));

        ASSERT_TRUE(run("ip addr add 10.77.0.1/24 dev lo"));
        ASSERT_TRUE(node->wait_for(reported<ev::NewListenAddr>(added)));
        EXPECT_TRUE(listed(*node, added));
        EXPECT_TRUE(listed(*node, loopback));
        // The new address is real: another swarm reaches the node there.
        auto other = make();
        EXPECT_TRUE(other->connect(*node, *added.with_p2p(node->peer_id())));

        ASSERT_TRUE(run("ip addr del 10.77.0.1/24 dev lo"));
        ASSERT_TRUE(node->wait_for(reported<ev::ExpiredListenAddr>(added)));
        EXPECT_FALSE(listed(*node, added));
        EXPECT_TRUE(listed(*node, loopback));
    });
    if (!entered) GTEST_SKIP() << "needs root to create a network namespace";
}

}  // namespace
