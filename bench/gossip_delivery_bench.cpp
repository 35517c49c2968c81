// Gossip delivery to 30 nodes on 127.0.0.1: each node dials three others, all
// join one topic, then node 0 publishes messages one after another; we time
// until every other node has each message.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <thread>
#include <vector>

#include "p2p/protocols/gossipsub/behaviour.hpp"
#include "tests/support/gossip_small_mesh.hpp"
#include "tests/support/swarm_harness.hpp"

using namespace p2p::gossipsub;
using Harness = vorn_test::SwarmHarness<Behaviour>;
using SwarmEvent = Harness::Event;
using Clock = std::chrono::steady_clock;
namespace ev = p2p::swarm::event;

namespace {

// Node 0 is the only publisher, so each message is expected at the 29 other nodes.
constexpr int node_count = 30;
// With 29 receivers this makes 50 × 29 = 1450 expected deliveries, the total printed at the end.
constexpr int messages = 50;
const TopicHash topic{"bench"};

// Each node signs what it publishes with its own fresh Ed25519 key, and the harness is built with
// that same key. The behaviour that create returns is moved into a heap object that the harness
// takes over.
std::unique_ptr<Harness> make_node() {
    Config c = vorn_test::small_mesh_config(std::chrono::milliseconds(200));
    auto key = p2p::Ed25519Keypair::generate();
    c.authenticity = Signed{key};
    auto b = Behaviour::create(std::move(c));
    return std::make_unique<Harness>(key, std::make_unique<Behaviour>(std::move(*b)), p2p::swarm::SwarmConfig{}, 1);
}

// True only for a behaviour event that carries a gossipsub Message. Connection events and all
// other swarm events do not match.
bool is_message(const SwarmEvent& e) {
    auto* b = std::get_if<ev::Behaviour<Event>>(&e);
    return b && std::holds_alternative<events::Message>(b->event);
}

}  // namespace

int main() {
    std::vector<std::unique_ptr<Harness>> nodes;
    std::vector<p2p::Multiaddr> addrs;
    for (int i = 0; i < node_count; ++i) {
        nodes.push_back(make_node());
        addrs.push_back(nodes.back()->listen());
    }
    // A fixed seed gives the same dial graph on every run.
    std::mt19937 rng(7);
    for (int i = 0; i < node_count; ++i) {
        // The ring neighbour comes first, so the links i → i+1 alone reach every node. Two
        // distinct random targets that are not i itself are then added.
        std::vector<int> targets{(i + 1) % node_count};
        while (targets.size() < 3) {
            int t = static_cast<int>(rng() % node_count);
            if (t != i && std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
        }
        // Dial results are discarded, so a failed dial only shows up as missing deliveries later.
        for (int t : targets)
            (void)nodes[i]->with_swarm([&](Harness::Swarm& s) { return s.dial(p2p::swarm::DialOpts::to_address(addrs[t])); });
    }
    for (auto& n : nodes) (void)n->with_swarm([](Harness::Swarm& s) { return s.behaviour().subscribe(topic); });
    // Let meshes settle over a few heartbeats.
    std::this_thread::sleep_for(std::chrono::seconds(3));

    std::vector<double> latencies_ms;
    int lost = 0;
    // Messages go out strictly one at a time. The next publish waits until every receiver has
    // reported this message or timed out.
    for (int k = 0; k < messages; ++k) {
        auto start = Clock::now();
        // The payload is 1024 bytes filled with k, so consecutive payloads differ.
        auto id = nodes[0]->with_swarm([&](Harness::Swarm& s) { return s.behaviour().publish(topic, Bytes(1024, static_cast<std::uint8_t>(k))); });
        if (!id) {
            std::printf("publish failed: %s\n", id.error().describe().c_str());
            return 1;
        }
        double slowest = 0;
        for (int i = 1; i < node_count; ++i) {
            // Receivers are waited on in index order while the others keep receiving. A node whose
            // message is already queued returns at once, and each missing delivery adds up to 10 s
            // to the round.
            auto e = nodes[i]->wait_for(is_message, std::chrono::seconds(10));
            if (!e) {
                ++lost;
                continue;
            }
            // The time is taken when the wait returns, so each node's figure is an upper bound on
            // its arrival. The maximum approximates when the last node had the message.
            slowest = std::max(slowest, std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        }
        latencies_ms.push_back(slowest);
    }
    // Sorting lets the median be read at index size/2. For 50 values that is index 25, the upper
    // of the two middle values.
    std::sort(latencies_ms.begin(), latencies_ms.end());
    double sum = 0;
    for (double l : latencies_ms) sum += l;
    std::printf("gossip delivery to %d nodes, %d messages of 1 KiB\n", node_count - 1, messages);
    std::printf("  time until the last node has it: mean %.2f ms, median %.2f ms, max %.2f ms\n",
                sum / static_cast<double>(latencies_ms.size()), latencies_ms[latencies_ms.size() / 2], latencies_ms.back());
    std::printf("  deliveries missing: %d of %d\n", lost, messages * (node_count - 1));
    return lost == 0 ? 0 : 1;
}
