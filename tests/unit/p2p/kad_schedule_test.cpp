// The Kademlia engine's timed behaviour on an in-memory network with a clock
// of its own: query time-outs, republication and replication of records,
// record expiry, and the bootstrap schedule, each checked just before and at
// the moment it is due.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "tests/unit/p2p/kad_test_net.hpp"

namespace {

using namespace kad_test;
using namespace std::chrono_literals;

// No periodic work unless a test asks for it.
Config quiet_config() {
    // Resetting each optional interval turns that periodic job off, so only the timers a test
    // enables can fire.
    Config config;
    config.periodic_bootstrap_interval.reset();
    config.record_replication_interval.reset();
    config.record_publication_interval.reset();
    config.provider_publication_interval.reset();
    return config;
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// A record with no publisher and no expiry set by the caller.
Record record_of(std::string_view key) { return Record{bytes_of(key), bytes_of("value"), std::nullopt, std::nullopt}; }

// Returns the result carried by the query's event marked `last`, or nullopt if the query has not
// ended yet.
std::optional<QueryResult> final_result(const Net& net, std::size_t node, QueryId query) {
    for (const auto& e : net.nodes[node].events)
        if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == query && p->step.last) return p->result;
    return std::nullopt;
}

// Counts the first progress event (`count == 1`) of each bootstrap query, so every bootstrap
// started is counted once, however many steps it reports.
std::size_t bootstraps_started(const Net& net, std::size_t node) {
    std::size_t n = 0;
    for (const auto& e : net.nodes[node].events)
        if (auto* p = std::get_if<OutboundQueryProgressed>(&e);
            p && std::holds_alternative<BootstrapResult>(p->result) && p->step.count == 1)
            ++n;
    return n;
}

// True only when the outer result variant holds `Result` and that in turn holds `Alternative`.
template <class Result, class Alternative>
bool is(const QueryResult& result) {
    auto* r = std::get_if<Result>(&result);
    return r && std::holds_alternative<Alternative>(*r);
}

TEST(KadSchedule, EachQueryKindReportsItsTimeoutExactlyAtTheQueryTimeout) {
    struct Case {
        const char* name;
        std::function<QueryId(Engine&, Clock::time_point)> start;
        std::function<bool(const QueryResult&)> timed_out;
    };
    // `get_record` and `put_record` carry several error causes, so their timeout is picked out of
    // the error's `value` or `kind` instead of using `is`.
    const std::vector<Case> cases = {
        {"get_closest_peers", [](Engine& e, auto now) { return e.get_closest_peers(bytes_of("/k"), now); },
         is<GetClosestPeersResult, GetClosestPeersError>},
        {"get_record", [](Engine& e, auto now) { return e.get_record(bytes_of("/k"), now); },
         [](const QueryResult& r) {
             auto* get = std::get_if<GetRecordResult>(&r);
             auto* err = get ? std::get_if<GetRecordError>(get) : nullptr;
             return err && std::holds_alternative<GetRecordError::Timeout>(err->value);
         }},
        {"put_record", [](Engine& e, auto now) { return *e.put_record(record_of("/k"), 1, now); },
         [](const QueryResult& r) {
             auto* put = std::get_if<PutRecordResult>(&r);
             auto* err = put ? std::get_if<PutRecordError>(put) : nullptr;
             return err && err->kind == PutRecordError::Kind::timeout;
         }},
        {"bootstrap", [](Engine& e, auto now) { return *e.bootstrap(now); }, is<BootstrapResult, BootstrapError>},
        {"start_providing", [](Engine& e, auto now) { return *e.start_providing(bytes_of("/k"), now); },
         is<StartProvidingResult, StartProvidingError>},
        {"get_providers", [](Engine& e, auto now) { return e.get_providers(bytes_of("/k"), now); },
         is<GetProvidersResult, GetProvidersError>},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Config config = quiet_config();
        // The 60-second query timeout is the deadline this test checks for every query kind.
        config.query_timeout = 60s;
        // The silent peer is not given up on before the query's own time runs out.
        config.request_timeout = 120s;
        Net net;
        auto a = net.add(config);
        auto b = net.add(config);
        // `b` receives requests but never answers, so each query can only end through its timeout.
        net.nodes[b].silent = true;
        net.know(a, b);

        QueryId id = c.start(net.at(a), net.now);
        // Lets the query's first requests go out before the clock is moved.
        net.settle();
        // The clock stops 1ms short of the 60s timeout, then moves to exactly 60s on the next
        // step.
        net.advance(60s - 1ms);
        EXPECT_FALSE(net.ended(a, id)) << "reported before its time ran out";
        net.advance(1ms);
        auto result = final_result(net, a, id);
        ASSERT_TRUE(result.has_value()) << "no report when its time ran out";
        EXPECT_TRUE(c.timed_out(*result));
    }
}

TEST(KadSchedule, OurRecordIsPublishedAgainWhenThePublicationIntervalComes) {
    Config config = quiet_config();
    config.record_publication_interval = 1h;
    config.record_ttl = 48h;
    Net net;
    auto a = net.add(config);
    auto b = net.add(config);
    net.know(a, b);
    auto put = net.at(a).put_record(record_of("/ours"), 1, net.now);
    // The local put succeeds immediately; `settle` then carries the record to `b`.
    ASSERT_TRUE(put.ok());
    net.settle();
    ASSERT_NE(net.at(b).store().get(bytes_of("/ours")), nullptr);

    // The peer loses it; only our republication brings it back.
    net.at(b).store().remove(bytes_of("/ours"));
    // Moving to one second before the hour must not trigger republication yet.
    net.advance(1h - 1s);
    EXPECT_EQ(net.at(b).store().get(bytes_of("/ours")), nullptr) << "published again too early";
    net.advance(1s);
    EXPECT_NE(net.at(b).store().get(bytes_of("/ours")), nullptr) << "not published again on schedule";
    const Record* ours = net.at(a).store().get(bytes_of("/ours"));
    ASSERT_NE(ours, nullptr);
    // Republication resets the local copy's expiry to now + the 48h `record_ttl`.
    EXPECT_EQ(ours->expires, net.now + 48h) << "a republished record gets a fresh lifetime";
}

TEST(KadSchedule, RecordsHeldForOthersAreReplicatedToTheClosestPeersOnSchedule) {
    Config config = quiet_config();
    config.replication_factor = 2;
    config.record_replication_interval = 1h;
    Net net;
    auto holder = net.add(config);
    std::vector<std::size_t> peers;
    for (int i = 0; i < 4; ++i) {
        peers.push_back(net.add(config));
        net.know(holder, peers.back());
    }
    const Bytes key = bytes_of("/theirs");
    // Put straight into the holder's store with no publisher, so the holder only keeps the record
    // on others' behalf; the 48h expiry keeps it alive through the test.
    ASSERT_TRUE(net.at(holder).store().put(Record{key, bytes_of("value"), std::nullopt, net.now + 48h}).ok());

    // The expected recipients are the `replication_factor` (2) peers nearest to the key by XOR
    // distance over the hashed ids.
    std::vector<std::size_t> closest = peers;
    std::sort(closest.begin(), closest.end(), [&](std::size_t x, std::size_t y) {
        return KeyHash::of(key).distance(KeyHash::of(net.id(x))) < KeyHash::of(key).distance(KeyHash::of(net.id(y)));
    });
    closest.resize(config.replication_factor);

    net.advance(1h - 1s);
    // One second before the interval, none of the four peers has the record.
    for (auto p : peers) EXPECT_EQ(net.at(p).store().get(key), nullptr) << "replicated too early";
    net.advance(1s);
    for (auto p : peers) {
        bool near = std::find(closest.begin(), closest.end(), p) != closest.end();
        // At the interval the two nearest must hold the record and the two farther must not.
        EXPECT_EQ(net.at(p).store().get(key) != nullptr, near)
            << (near ? "one of the k closest did not get the record" : "a farther peer got the record");
    }
}

TEST(KadSchedule, AnExpiredRecordLeavesTheStoreAtTheNextRecordRound) {
    Config quiet = quiet_config();
    Config keeper = quiet_config();
    // Rounds on `b` fall every 20 minutes, at 20, 40 and 60 minutes, while records received from
    // peers live 50 minutes.
    keeper.record_ttl = 50min;
    keeper.record_replication_interval = 20min;
    Net net;
    auto a = net.add(quiet);
    auto b = net.add(keeper);
    net.know(a, b);
    ASSERT_TRUE(net.at(a).put_record(record_of("/short"), 1, net.now).ok());
    net.settle();
    const Record* stored = net.at(b).store().get(bytes_of("/short"));
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->expires, net.now + 50min) << "a record from a peer lives for our record lifetime";

    // At 49 minutes the record has not yet expired and is still stored.
    net.advance(49min);
    EXPECT_NE(net.at(b).store().get(bytes_of("/short")), nullptr) << "dropped before it expired";
    // Expired at 50 min; the round at 60 min clears it out.
    net.advance(11min);
    EXPECT_EQ(net.at(b).store().get(bytes_of("/short")), nullptr) << "an expired record stayed in the store";
}

TEST(KadSchedule, NewPeersBootstrapAfterTheThrottleThenEveryInterval) {
    Config config = quiet_config();
    config.periodic_bootstrap_interval = 5min;
    // The first bootstrap comes 500ms after start, and later ones follow every 5 minutes from
    // then.
    config.automatic_bootstrap_throttle = 500ms;
    Net net;
    auto start = net.now;
    auto a = net.add(config);
    auto b = net.add(config);
    net.know(a, b);

    struct Check {
        Clock::duration at;
        std::size_t started;
    };
    const std::vector<Check> timeline = {
        {499ms, 0}, {500ms, 1}, {5min - 1ms, 1}, {5min, 2}, {10min - 1ms, 2}, {10min, 3},
    };
    for (const auto& check : timeline) {
        // `advance_to` takes absolute times from `start`, so the steps do not add up drift.
        net.advance_to(start + check.at);
        EXPECT_EQ(bootstraps_started(net, a), check.started)
            << "at " << std::chrono::duration_cast<std::chrono::milliseconds>(check.at).count() << " ms";
    }
}

}  // namespace
