// Query peer iteration against a simulated network: the lookup converges on
// the true closest peers, respects its parallelism and copes with silence.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "p2p/protocols/kad/peers_iter.hpp"

namespace {

using namespace p2p::kad;
using Kind = IterState::Kind;

struct Network {
    std::vector<p2p::PeerId> peers;
    // What each peer answers: the 20 peers nearest to the target from its own
    // random view of a third of the network.
    std::map<p2p::PeerId, std::vector<p2p::PeerId>> answers;
};

Network make_network(const KeyHash& target, std::size_t n) {
    Network net;
    for (std::size_t i = 0; i < n; ++i) net.peers.push_back(p2p::PeerId::random());
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<p2p::PeerId> view;
        for (std::size_t j = 0; j < n; ++j)
            if ((i + j) % 3 == 0 && i != j) view.push_back(net.peers[j]);
        std::sort(view.begin(), view.end(), [&](const auto& a, const auto& b) {
            return target.distance(KeyHash::of(a)) < target.distance(KeyHash::of(b));
        });
        if (view.size() > 20) view.erase(view.begin() + 20, view.end());
        net.answers[net.peers[i]] = view;
    }
    return net;
}

// The lookup is driven by hand: each `contact` adds a request to `in_flight`, and any other
// non-final state is answered by replying for the oldest outstanding peer.
TEST(KadPeersIter, ConvergesOnClosestPeers) {
    auto target = KeyHash::of(p2p::PeerId::random());
    auto net = make_network(target, 120);
    // The lookup starts from only the first three peers, so anything beyond their views must be
    // learnt from answers.
    std::vector<p2p::PeerId> initial(net.peers.begin(), net.peers.begin() + 3);
    // Passing `{}` uses the default configuration, under which this test expects 20 results and at
    // most 20 requests in flight.
    ClosestPeersIter iter(target, initial, {});
    auto now = Clock::now();
    std::vector<p2p::PeerId> in_flight;
    // The 1000-round cap turns a lookup that never finishes into a failed `is_finished` assertion
    // instead of a hang.
    for (int round = 0; round < 1000; ++round) {
        auto s = iter.next(now);
        if (s.kind == Kind::finished) break;
        if (s.kind == Kind::contact) {
            in_flight.push_back(*s.peer);
            EXPECT_LE(in_flight.size(), 20u);
            continue;
        }
        // A state that is neither `finished` nor `contact` means the iterator is waiting on
        // replies, so at least one request must be outstanding to answer.
        ASSERT_FALSE(in_flight.empty());
        auto peer = in_flight.front();
        in_flight.erase(in_flight.begin());
        // Answers go back in FIFO order with the peer's precomputed view; `on_success` must accept
        // each peer the iterator itself handed out.
        EXPECT_TRUE(iter.on_success(peer, net.answers[peer]));
    }
    ASSERT_TRUE(iter.is_finished());
    auto result = iter.result();
    // With 120 peers and answers of up to 20, the iterator must end with exactly 20 results.
    ASSERT_EQ(result.size(), 20u);
    auto sorted = net.peers;
    std::sort(sorted.begin(), sorted.end(), [&](const auto& a, const auto& b) {
        return target.distance(KeyHash::of(a)) < target.distance(KeyHash::of(b));
    });
    // Every peer appears in some view, so the lookup must find the true nearest.
    EXPECT_EQ(result.front(), sorted.front());
    // Strictly increasing distances prove the result is sorted and holds no peer twice.
    for (std::size_t i = 1; i < result.size(); ++i)
        EXPECT_LT(target.distance(KeyHash::of(result[i - 1])), target.distance(KeyHash::of(result[i])));
}

// `{20, 3, 10s}` gives 3 parallel requests and a 10-second deadline per request: after three
// contacts the iterator reports `waiting_at_capacity`, and the deadline is now + 10s.
TEST(KadPeersIter, ParallelismAndTimeouts) {
    auto target = KeyHash::of(p2p::PeerId::random());
    std::vector<p2p::PeerId> initial;
    for (int i = 0; i < 5; ++i) initial.push_back(p2p::PeerId::random());
    ClosestPeersIter iter(target, initial, {20, 3, std::chrono::seconds(10)});
    auto now = Clock::now();
    std::vector<p2p::PeerId> asked;
    for (int i = 0; i < 3; ++i) {
        auto s = iter.next(now);
        ASSERT_EQ(s.kind, Kind::contact);
        asked.push_back(*s.peer);
    }
    EXPECT_EQ(iter.next(now).kind, Kind::waiting_at_capacity);
    EXPECT_EQ(iter.next_deadline(), now + std::chrono::seconds(10));
    // Silent peers stop holding slots once their time is up.
    auto later = now + std::chrono::seconds(10);
    // Exactly at the deadline the three silent requests stop counting against the limit, so a
    // fourth initial peer is handed out.
    auto s = iter.next(later);
    ASSERT_EQ(s.kind, Kind::contact);
    asked.push_back(*s.peer);
    // The first failure report for a peer is accepted; a repeat returns false.
    EXPECT_TRUE(iter.on_failure(asked[3]));
    EXPECT_FALSE(iter.on_failure(asked[3]));
    // A late answer from an unresponsive peer still counts.
    EXPECT_TRUE(iter.on_success(asked[0], {}));
    // The fifth and last initial peer is offered now; it answers with no new peers, so nothing is
    // left to ask.
    s = iter.next(later);
    ASSERT_EQ(s.kind, Kind::contact);
    EXPECT_TRUE(iter.on_success(*s.peer, {}));
    EXPECT_EQ(iter.next(later).kind, Kind::finished);
    // Only asked[0] and the fifth peer succeeded: asked[1] and asked[2] timed out without a reply,
    // and asked[3] failed.
    EXPECT_EQ(iter.result().size(), 2u);
    // Once the iterator has finished, a late reply is rejected.
    EXPECT_FALSE(iter.on_success(asked[1], {}));
}

TEST(KadPeersIter, EmptyStartFinishesAndFixedAsksEachOnce) {
    // With no initial peers there is nobody to ask, so the first `next` already reports
    // `finished`.
    ClosestPeersIter empty(KeyHash{}, {}, {});
    EXPECT_EQ(empty.next(Clock::now()).kind, Kind::finished);

    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < 4; ++i) peers.push_back(p2p::PeerId::random());
    // Four peers with at most three asked at once: the fourth waits until a slot frees up.
    FixedPeersIter fixed(peers, 3);
    std::vector<p2p::PeerId> asked;
    for (int i = 0; i < 3; ++i) asked.push_back(*fixed.next().peer);
    EXPECT_EQ(fixed.next().kind, Kind::waiting_at_capacity);
    EXPECT_TRUE(fixed.on_success(asked[0]));
    // A second success report for the same peer is rejected.
    EXPECT_FALSE(fixed.on_success(asked[0]));
    // The slot freed by asked[0] goes to the one peer not yet asked.
    auto last = fixed.next();
    ASSERT_EQ(last.kind, Kind::contact);
    EXPECT_EQ(*last.peer, peers[3]);
    EXPECT_TRUE(fixed.on_failure(asked[1]));
    EXPECT_TRUE(fixed.on_success(asked[2]));
    // One request is still outstanding but no peer is left to ask, so the state is plain `waiting`
    // rather than `waiting_at_capacity`.
    EXPECT_EQ(fixed.next().kind, Kind::waiting);
    EXPECT_TRUE(fixed.on_success(peers[3]));
    EXPECT_EQ(fixed.next().kind, Kind::finished);
    // Three succeeded: asked[0], asked[2] and peers[3]; asked[1] failed and is not counted.
    EXPECT_EQ(fixed.succeeded().size(), 3u);
}

}  // namespace
