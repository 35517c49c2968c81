// The swarm pieces behaviours share: the action queue and the trackers fed from
// swarm events.
#include <gtest/gtest.h>

#include "p2p/swarm/action_queue.hpp"
#include "p2p/swarm/handler_message.hpp"
#include "p2p/swarm/listen_addresses.hpp"
#include "p2p/swarm/peer_connections.hpp"

namespace {

using namespace p2p::swarm;
using p2p::Multiaddr;
using p2p::PeerId;

// Dereferences the parse result unchecked; every caller passes a fixed, well-formed literal.
Multiaddr addr(const char* text) { return *Multiaddr::from_string(text); }

TEST(ActionQueue, PushWakesTheLastPollerAndPollHandsOutInOrder) {
    ActionQueue<int> queue;
    int wakes = 0;
    // The waker counts how many times it is called. The second field of PollContext is left
    // default.
    PollContext cx{p2p::rt::Waker::from_function([&] { ++wakes; }), {}};
    EXPECT_FALSE(queue.poll(cx));  // an empty poll keeps the waker
    queue.generate(1);
    queue.dial(DialOpts::to_peer(PeerId::random()));
    queue.generate(2);
    // Every push wakes the poller, not only the first one after a poll: generate(1) makes 1, dial
    // makes 2, generate(2) makes 3.
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(queue.size(), 3u);

    // Actions come out in push order, whatever their kind: GenerateEvent 1, then Dial, then
    // GenerateEvent 2.
    auto first = queue.poll(cx);
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<GenerateEvent<int>>(*first).event, 1);
    auto second = queue.poll(cx);
    ASSERT_TRUE(second);
    EXPECT_TRUE(std::holds_alternative<Dial>(*second));
    auto third = queue.poll(cx);
    ASSERT_TRUE(third);
    EXPECT_EQ(std::get<GenerateEvent<int>>(*third).event, 2);
    EXPECT_FALSE(queue.poll(cx));
    EXPECT_TRUE(queue.empty());
}

TEST(ListenAddresses, ReportsOnlyRealChanges) {
    ListenAddresses tracked;
    auto a = addr("/ip4/10.0.0.1/tcp/4001");
    auto b = addr("/ip4/10.0.0.2/tcp/4001");
    struct Step {
        FromSwarm event;
        bool changed;
        std::vector<Multiaddr> after;
    };
    // Trace: adding a reports a change, adding a again does not, and b is appended after a.
    // Expiring an address never held is not a change, and neither is a NewListener event. Expiring
    // a leaves only b.
    const Step steps[] = {
        {NewListenAddr{1, a}, true, {a}},
        {NewListenAddr{1, a}, false, {a}},  // reported twice
        {NewListenAddr{1, b}, true, {a, b}},
        {ExpiredListenAddr{1, addr("/ip4/10.0.0.3/tcp/4001")}, false, {a, b}},  // never held
        {NewListener{2}, false, {a, b}},
        {ExpiredListenAddr{1, a}, true, {b}},
    };
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(tracked.on_swarm_event(steps[i].event), steps[i].changed) << "step " << i;
        // The exact vector is compared, so the order of addresses, which follows insertion here,
        // is part of what is checked.
        EXPECT_EQ(tracked.addresses(), steps[i].after) << "step " << i;
    }
    EXPECT_TRUE(tracked.contains(b));
    EXPECT_FALSE(tracked.contains(a));
}

TEST(PeerConnections, FollowsEstablishedAndClosedConnections) {
    PeerConnections tracked;
    PeerId alice = PeerId::random(), bob = PeerId::random();
    tracked.on_swarm_event(ConnectionEstablished{alice, 1, {}, 0});
    tracked.on_swarm_event(ConnectionEstablished{alice, 2, {}, 1});
    tracked.on_swarm_event(ConnectionEstablished{bob, 3, {}, 0});
    // Alice's two connections are listed in the order they were established.
    EXPECT_EQ(std::vector<ConnectionId>(tracked.of(alice).begin(), tracked.of(alice).end()),
              (std::vector<ConnectionId>{1, 2}));
    // Three connections across two peers: the count is of peers, not connections.
    EXPECT_EQ(tracked.peer_count(), 2u);

    tracked.on_swarm_event(ConnectionClosed{alice, 1, {}, 1});
    tracked.on_swarm_event(ConnectionClosed{bob, 3, {}, 0});
    // Bob has no connections left by this point; closing an unknown id must change nothing.
    tracked.on_swarm_event(ConnectionClosed{bob, 9, {}, 0});  // unknown: ignored
    EXPECT_EQ(std::vector<ConnectionId>(tracked.of(alice).begin(), tracked.of(alice).end()),
              (std::vector<ConnectionId>{2}));
    // A peer disappears once its last connection closes, and of() then gives an empty range
    // instead of failing.
    EXPECT_FALSE(tracked.is_connected(bob));
    EXPECT_TRUE(tracked.of(bob).empty());

    std::size_t visited = 0;
    // for_each visits each (peer, connection) pair. After the closes, only alice's connection 2
    // remains, so exactly one visit is expected.
    tracked.for_each([&](const PeerId& peer, ConnectionId id) {
        EXPECT_EQ(peer, alice);
        EXPECT_EQ(id, 2u);
        ++visited;
    });
    EXPECT_EQ(visited, 1u);
}

TEST(HandlerMessage, TakesTheMessageOfTheEngineType) {
    using Message = std::variant<int, std::string>;
    p2p::AnyValue value(Message{std::string("hello")});
    // take_message returns the Message held in the AnyValue when the types match.
    auto taken = take_message<Message>(value);
    ASSERT_TRUE(taken);
    EXPECT_EQ(std::get<std::string>(*taken), "hello");
}

#ifndef NDEBUG
TEST(HandlerMessageDeathTest, AValueOfAnotherTypeIsAProgrammingError) {
    p2p::AnyValue value(42);
    EXPECT_DEATH(take_message<std::string>(value), "unexpected type");
}
#endif

}  // namespace
