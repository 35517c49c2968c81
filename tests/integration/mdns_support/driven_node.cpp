// Hand-driven mDNS behaviours for the namespace tests.
#include "tests/integration/mdns_support/driven_node.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>

namespace vorn::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Needs the exact pair: the same id and the same address, as recorded from Discovered events.
bool DrivenNode::has_discovered(const p2p::PeerId& peer, const p2p::Multiaddr& address) const {
    return std::find(discovered.begin(), discovered.end(), p2p::mdns::PeerAddress{peer, address}) != discovered.end();
}

// Matches by peer id alone, whatever address expired.
bool DrivenNode::has_expired(const p2p::PeerId& peer) const {
    return std::any_of(expired.begin(), expired.end(), [&](const auto& e) { return e.first == peer; });
}

std::unique_ptr<DrivenNode> make_node(const std::string& listen, p2p::mdns::Config config) {
    auto node = std::make_unique<DrivenNode>();
    // The random node id becomes the behaviour's own peer, so it can tell its own announcements
    // apart.
    config.local_peer = node->id;
    auto created = p2p::mdns::Behaviour::create(std::move(config));
    EXPECT_TRUE(created) << created.error().describe();
    if (!created) return nullptr;
    node->behaviour = std::make_unique<p2p::mdns::Behaviour>(std::move(*created));
    // Injects the listen address as a swarm event with listener id 1; this is the address the
    // behaviour announces.
    node->behaviour->on_swarm_event(
        p2p::swarm::FromSwarm{p2p::swarm::NewListenAddr{1, *p2p::Multiaddr::from_string(listen)}});
    return node;
}

void poll_all(asio::io_context& io, const std::vector<DrivenNode*>& nodes) {
    for (auto* node : nodes) {
        if (!node) continue;
        // A default waker: wakeups are ignored because drive polls again on its own schedule.
        p2p::swarm::PollContext cx{p2p::rt::Waker(), io.get_executor()};
        // Bounded: a behaviour has a few hundred events ready at most.
        for (int i = 0; i < 10'000; ++i) {
            auto action = node->behaviour->poll(cx);
            if (!action) break;
            auto* generated = std::get_if<p2p::swarm::GenerateEvent<p2p::mdns::Event>>(&*action);
            // Only generated events are recorded; every other action is dropped.
            if (!generated) continue;
            if (auto* d = std::get_if<p2p::mdns::Discovered>(&generated->event))
                node->discovered.insert(node->discovered.end(), d->peers.begin(), d->peers.end());
            if (auto* e = std::get_if<p2p::mdns::Expired>(&generated->event))
                node->expired.insert(node->expired.end(), e->peers.begin(), e->peers.end());
        }
    }
}

bool drive(asio::io_context& io, const std::vector<DrivenNode*>& nodes, const std::function<bool()>& done,
           std::chrono::steady_clock::duration limit, const std::function<void()>& each) {
    // Each round polls, runs each, checks done, and only then runs the io context for up to 50 ms,
    // so done always sees the latest events.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        poll_all(io, nodes);
        if (each) each();
        if (done()) return true;
        io.run_one_for(50ms);
    }
    // A last check after the deadline, so a condition met on the final step still counts.
    return done();
}

std::string test_tag() {
    const std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
    // The process id plus the first six characters of the test name, so tests in one process must
    // differ within those six characters.
    return std::to_string(getpid()) + "-" + name.substr(0, 6);
}

}  // namespace vorn::test
