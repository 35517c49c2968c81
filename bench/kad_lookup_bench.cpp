// Kademlia record lookups across 30 nodes on 127.0.0.1, with the node's own
// Kademlia settings: each node starts knowing three others and bootstraps;
// then records are put from random nodes and looked up from others that hold
// no copy. We time each lookup until the first record and until it finishes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "p2p/protocols/kad/behaviour.hpp"
#include "tests/support/swarm_harness.hpp"

using namespace p2p::kad;
using Harness = vorn_test::SwarmHarness<Behaviour>;
using SwarmEvent = Harness::Event;
using BenchClock = std::chrono::steady_clock;
namespace ev = p2p::swarm::event;

namespace {

// Node 0 is not special here: putters and getters are chosen at random from all 30 nodes.
constexpr int node_count = 30;
constexpr int lookups = 200;
// The number of peers each node is told about before bootstrap: its ring neighbour plus two random
// others.
constexpr int known_at_start = 3;
// Above the 60 s query timeout, so that a query always reports before we give up on it.
constexpr auto query_wait = std::chrono::seconds(70);
// The whole lookup series stops early after this long.
constexpr auto series_limit = std::chrono::minutes(5);

// Every node runs as a server under one shared protocol name, so each can answer the others'
// queries. The 60 s timeout stays below query_wait.
Config node_config() {
    Config c;
    c.protocol_names = {"/vorn/kad/1.0.0"};
    c.query_timeout = std::chrono::seconds(60);
    c.mode = Mode::server;
    return c;
}

// local_peer is derived from the same key the harness uses, so Kademlia's own id matches the
// swarm's peer id. The 300 s idle timeout equals the five-minute series limit.
std::unique_ptr<Harness> make_node() {
    auto key = p2p::Ed25519Keypair::generate();
    auto peer = p2p::PeerId::from_public_key(key.public_key());
    auto config = node_config();
    config.local_peer = peer;
    auto behaviour = std::make_unique<Behaviour>(std::move(*Behaviour::create(std::move(config))));
    p2p::swarm::SwarmConfig swarm;
    swarm.idle_connection_timeout = std::chrono::seconds(300);
    return std::make_unique<Harness>(key, std::move(behaviour), swarm, 1);
}

double ms_since(BenchClock::time_point start) {
    return std::chrono::duration<double, std::milli>(BenchClock::now() - start).count();
}

// Returns a pointer into `e`, valid only while `e` lives. It is null for non-behaviour events, for
// other result kinds, and for steps of any other query.
const OutboundQueryProgressed* progress_of(const SwarmEvent& e, QueryId id) {
    auto* b = std::get_if<ev::Behaviour<Event>>(&e);
    if (!b) return nullptr;
    auto* p = std::get_if<OutboundQueryProgressed>(&b->event);
    return p && p->id == id ? p : nullptr;
}

// Drops the events queued so far, so later waits do not scan them.
void drain(Harness& node) {
    // A zero timeout makes wait_for return at once when nothing is queued. The million-step bound
    // ends the loop even if events keep arriving.
    for (int i = 0; i < 1'000'000; ++i)
        if (!node.wait_for([](const SwarmEvent&) { return true; }, std::chrono::milliseconds(0))) return;
}

// Takes the node's events until query `id` reports its last step; calls
// `on_step` with each of its reports. False when the bound passed first.
template <class Fn>
bool follow_query(Harness& node, QueryId id, Fn on_step) {
    // A single deadline covers the whole query, so unrelated events (which are consumed and
    // dropped) cannot stretch the wait past 70 s.
    auto deadline = BenchClock::now() + query_wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BenchClock::now());
        // The cast to milliseconds truncates, so less than 1 ms left counts as expired.
        if (left.count() <= 0) return false;
        auto e = node.wait_for([](const SwarmEvent&) { return true; }, left);
        if (!e) return false;
        if (const auto* p = progress_of(*e, id)) {
            on_step(*p);
            if (p->step.last) return true;
        }
    }
}

// Nearest-rank percentiles over a sorted copy; the stored order stays untouched. Example with 10
// values: q = 0.9 gives rank 9, which is sorted[8]. q = 0.5 gives sorted[4]. q = 0 gives rank 0,
// clamped to 1, which is the minimum. Empty yields 0.
struct Figures {
    std::vector<double> values;
    double median() const { return at(0.5); }
    double p90() const { return at(0.9); }
    double at(double q) const {
        if (values.empty()) return 0;
        auto sorted = values;
        std::sort(sorted.begin(), sorted.end());
        auto rank = static_cast<std::size_t>(std::ceil(q * static_cast<double>(sorted.size())));
        return sorted[std::clamp<std::size_t>(rank, 1, sorted.size()) - 1];
    }
};

// Prints the median, p90, maximum and sample count. An empty series prints zeros.
void print_row(const char* what, const Figures& f) {
    std::printf("  %-34s %9.2f %9.2f %9.2f  (%zu)\n", what, f.median(), f.p90(),
                f.values.empty() ? 0.0 : *std::max_element(f.values.begin(), f.values.end()), f.values.size());
}

// The indices of the k nodes nearest to the key, nearest first.
std::vector<int> closest_nodes(const std::vector<p2p::PeerId>& peers, const Bytes& key, std::size_t k) {
    // Ranks the node indices by the distance from the hashed key to each hashed peer id, then
    // keeps the first k. If k exceeds the node count, every node is kept.
    auto target = KeyHash::of(key);
    std::vector<int> order(peers.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return target.distance(KeyHash::of(peers[a])) < target.distance(KeyHash::of(peers[b]));
    });
    order.resize(std::min(k, order.size()));
    return order;
}

// Looks only at this node's local record store; no query is sent.
bool holds(Harness& node, const Bytes& key) {
    return node.with_swarm([&](Harness::Swarm& s) { return s.behaviour().store().get(key) != nullptr; });
}

}  // namespace

int main() {
    std::vector<std::unique_ptr<Harness>> nodes;
    std::vector<p2p::Multiaddr> addrs;
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < node_count; ++i) {
        nodes.push_back(make_node());
        addrs.push_back(nodes.back()->listen());
        peers.push_back(nodes.back()->peer_id());
    }
    std::mt19937 rng(11);
    auto pick = [&] { return static_cast<int>(rng() % node_count); };

    // A small network: each node knows its ring neighbour and two random others.
    auto joined = BenchClock::now();
    // add_address only fills the routing table; no dial happens here. Connections are made later,
    // when queries run.
    for (int i = 0; i < node_count; ++i) {
        std::vector<int> targets{(i + 1) % node_count};
        while (static_cast<int>(targets.size()) < known_at_start) {
            int t = pick();
            if (t != i && std::find(targets.begin(), targets.end(), t) == targets.end()) targets.push_back(t);
        }
        nodes[i]->with_swarm([&](Harness::Swarm& s) {
            for (int t : targets) {
                auto address = addrs[t];
                (void)s.behaviour().add_address(peers[t], address);
            }
            return 0;
        });
    }
    // All bootstraps are started before any is followed, so they run concurrently. bootstrap_ms
    // therefore spans from before the addresses were added until the last node finished or timed
    // out.
    std::vector<QueryId> boots;
    for (auto& n : nodes) {
        auto id = n->with_swarm([](Harness::Swarm& s) { return s.behaviour().bootstrap(); });
        if (!id) {
            std::printf("bootstrap refused: %s\n", id.error().describe().c_str());
            return 1;
        }
        boots.push_back(*id);
    }
    int boot_failed = 0;
    for (int i = 0; i < node_count; ++i) {
        bool ok = true;
        // A node counts as failed if any one of its bootstrap steps is not BootstrapOk, or if its
        // query never reports a last step.
        bool done = follow_query(*nodes[i], boots[i], [&](const OutboundQueryProgressed& p) {
            auto* r = std::get_if<BootstrapResult>(&p.result);
            if (!r || !std::holds_alternative<BootstrapOk>(*r)) ok = false;
        });
        if (!done || !ok) ++boot_failed;
    }
    double bootstrap_ms = ms_since(joined);
    Figures table_sizes;
    // Routing table sizes are taken once, after bootstrap, and do not reflect the lookups that
    // follow.
    for (auto& n : nodes)
        table_sizes.values.push_back(static_cast<double>(
            n->with_swarm([](Harness::Swarm& s) { return s.behaviour().routing_table().size(); })));

    Figures walk_ms, put_ms, first_ms, finish_ms, on_closest;
    int found = 0, not_found = 0, unfinished = 0, put_failed = 0, attempted = 0;
    int missing_though_stored = 0;
    std::vector<std::size_t> replicas;
    auto series_start = BenchClock::now();
    // The time limit is checked only before each round, so the last round may run past five
    // minutes.
    for (int r = 0; r < lookups && BenchClock::now() - series_start < series_limit; ++r) {
        // Events left over from the previous round, on every node, are dropped so that
        // follow_query does not scan them.
        for (auto& n : nodes) drain(*n);
        Bytes key;
        // Each round uses a new key, so no record is left over from an earlier round.
        std::string name = "/bench/record/" + std::to_string(r);
        key.assign(name.begin(), name.end());
        Bytes value(256);
        for (auto& b : value) b = static_cast<std::uint8_t>(rng());
        int putter = pick();

        // The walk alone, as the first half of a put does it.
        auto walk_start = BenchClock::now();
        QueryId walk = nodes[putter]->with_swarm([&](Harness::Swarm& s) { return s.behaviour().get_closest_peers(key); });
        // A walk that never reports its last step just leaves no sample; the put goes ahead
        // anyway.
        if (follow_query(*nodes[putter], walk, [](const OutboundQueryProgressed&) {}))
            walk_ms.values.push_back(ms_since(walk_start));

        auto put_start = BenchClock::now();
        auto put = nodes[putter]->with_swarm([&](Harness::Swarm& s) {
            Record record{key, value, std::nullopt, std::nullopt};
            // Quorum 1. Both optional record fields are left empty.
            return s.behaviour().put_record(std::move(record), 1);
        });
        if (!put) {
            std::printf("put refused: %s\n", put.error().describe().c_str());
            return 1;
        }
        bool put_ok = false;
        bool put_done = follow_query(*nodes[putter], *put, [&](const OutboundQueryProgressed& p) {
            auto* res = std::get_if<PutRecordResult>(&p.result);
            // Only the result of the last step counts, because each step overwrites put_ok.
            put_ok = res && std::holds_alternative<PutRecordOk>(*res);
        });
        // A failed put skips the lookup and is not counted in `attempted`.
        if (!put_done || !put_ok) {
            ++put_failed;
            continue;
        }
        put_ms.values.push_back(ms_since(put_start));

        // Only nodes that lack a local copy qualify, so the get must travel over the network. If
        // every other node holds the record, the round ends without a lookup.
        std::vector<int> candidates;
        for (int i = 0; i < node_count; ++i)
            if (i != putter && !holds(*nodes[i], key)) candidates.push_back(i);
        if (candidates.empty()) continue;
        int getter = candidates[rng() % candidates.size()];
        ++attempted;

        auto get_start = BenchClock::now();
        QueryId get = nodes[getter]->with_swarm([&](Harness::Swarm& s) { return s.behaviour().get_record(key); });
        std::optional<double> first;
        // `first` keeps the time of the first FoundRecord step only; later records do not
        // overwrite it.
        bool done = follow_query(*nodes[getter], get, [&](const OutboundQueryProgressed& p) {
            auto* res = std::get_if<GetRecordResult>(&p.result);
            auto* ok = res ? std::get_if<GetRecordOk>(res) : nullptr;
            if (ok && std::holds_alternative<GetRecordOk::FoundRecord>(ok->value) && !first) first = ms_since(get_start);
        });
        // The finish time is recorded whenever the query ends, even when it found nothing.
        if (done) finish_ms.values.push_back(ms_since(get_start));
        else ++unfinished;
        if (first) {
            ++found;
            first_ms.values.push_back(*first);
        } else {
            ++not_found;
        }

        // Where the record ended up: at how many of the k nearest nodes.
        std::size_t stored = 0;
        // k is the default replication_factor of the node config. The count says how many of those
        // k nearest nodes actually hold the record.
        for (int i : closest_nodes(peers, key, node_config().replication_factor))
            if (holds(*nodes[i], key)) ++stored;
        on_closest.values.push_back(static_cast<double>(stored));
        // Counts lookups that found nothing although at least one of the k nearest nodes held the
        // record.
        if (!first && stored > 0) ++missing_though_stored;
    }

    std::printf("Kademlia record lookups, %d nodes on 127.0.0.1, each starting with %d known peers\n", node_count,
                known_at_start);
    std::printf("  bootstrap of all nodes: %.0f ms, %d failed; routing table size median %.0f, min %.0f\n",
                bootstrap_ms, boot_failed, table_sizes.median(), table_sizes.at(0.0));
    std::printf("  %-34s %9s %9s %9s  (n)\n", "", "median", "p90", "max");
    print_row("closest peers of the key (ms)", walk_ms);
    print_row("put, quorum 1 (ms)", put_ms);
    print_row("get, until the first record (ms)", first_ms);
    print_row("get, until the query ends (ms)", finish_ms);
    print_row("replicas on the k nearest nodes", on_closest);
    std::printf("  lookups: %d, record found %d, not found %d (%d of them held by a nearest node), unfinished %d; "
                "puts failed %d\n",
                attempted, found, not_found, missing_though_stored, unfinished, put_failed);
    return not_found == 0 && unfinished == 0 && put_failed == 0 && boot_failed == 0 ? 0 : 1;
}
