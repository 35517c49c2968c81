// The composite dispatch: tag paths per member, and every operation shared out
// among five members in their order (swarm events to all, handler events to
// one, dial addresses appended, handlers nested, the first ready poll wins).
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "p2p/swarm/composite.hpp"
#include "p2p/swarm/noop_handler.hpp"

namespace {

using namespace p2p;
using namespace p2p::swarm;

using FiveEvents = std::variant<int, int, int, int, int>;

class Fake final : public NetworkBehaviour<int> {
public:
    Fake(int id, std::vector<std::string>& journal) : id_(id), journal_(journal) {}

    std::vector<Multiaddr> addresses;
    std::optional<std::string> refuse;  // refuses dials and connections with this text
    // Actions handed out one per poll, front first; an empty queue means this member is not ready.
    std::deque<ToSwarm<int>> ready;
    // Int payloads the composite delivered to this member; events that are not ints are dropped.
    std::vector<int> handler_events;

    // The journal entry is written before the refusal check, so a refusing member still shows in
    // the journal and marks where the composite stopped.
    Result<std::vector<Multiaddr>> handle_pending_outbound_connection(ConnectionId, const std::optional<PeerId>&,
                                                                      std::span<const Multiaddr>, Role) override {
        journal_.push_back("dial " + std::to_string(id_));
        if (refuse) return fail(*refuse);
        return addresses;
    }
    Result<ConnectionHandlerPtr> new_handler(const NewConnection&) override { return handler(); }
    void on_swarm_event(const FromSwarm&) override { journal_.push_back("swarm " + std::to_string(id_)); }
    void on_connection_handler_event(const PeerId&, ConnectionId, AnyValue event) override {
        if (auto* v = event.get_if<int>()) handler_events.push_back(*v);
    }
    // Every poll is journaled, including ones with nothing ready, so a test can show that later
    // members were never asked.
    std::optional<ToSwarm<int>> poll(PollContext&) override {
        journal_.push_back("poll " + std::to_string(id_));
        if (ready.empty()) return std::nullopt;
        auto a = std::move(ready.front());
        ready.pop_front();
        return a;
    }

private:
    Result<ConnectionHandlerPtr> handler() {
        journal_.push_back("handler " + std::to_string(id_));
        if (refuse) return fail(*refuse);
        return ConnectionHandlerPtr(std::make_unique<NoopHandler>());
    }
    int id_;
    std::vector<std::string>& journal_;
};

// Each members() call builds a new Members over m0 to m4. The poll test takes queued actions
// across separate calls and later reads handler_events, so it relies on those calls acting on the
// same five Fakes.
struct Five {
    std::vector<std::string> journal;
    // These are declared after journal, so journal is already constructed when each Fake binds its
    // reference to it.
    Fake m0{0, journal}, m1{1, journal}, m2{2, journal}, m3{3, journal}, m4{4, journal};
    composite::Members<FiveEvents, Fake, Fake, Fake, Fake, Fake> members() {
        return composite::Members<FiveEvents, Fake, Fake, Fake, Fake, Fake>(m0, m1, m2, m3, m4);
    }
    std::vector<Fake*> all() { return {&m0, &m1, &m2, &m3, &m4}; }
};

// Walks nested Tagged layers from the outside in and records each side, stopping at the first
// value that is not Tagged. For member 2 of 5 this gives {left, left, right}. The guard caps the
// walk at 8 layers.
std::vector<Side> tag_path(AnyValue value) {
    std::vector<Side> path;
    for (int guard = 0; guard < 8; ++guard) {
        auto* t = value.get_if<Tagged>();
        if (!t) break;
        path.push_back(t->side);
        // The inner value is moved into a local first because t points into value, which is about
        // to be overwritten.
        AnyValue inner = std::move(t->value);
        value = std::move(inner);
    }
    return path;
}

Multiaddr ma(const char* text) { return *Multiaddr::from_string(text); }

TEST(SwarmComposite, EachMemberHasItsTagPathAndUnwrapsBack) {
    const Side L = Side::left, R = Side::right;
    // Member 4 is one right and member 3 is left then right, and so on. Each earlier member adds
    // one more left, and member 0 is four lefts with no right.
    const std::vector<std::vector<Side>> paths{{L, L, L, L}, {L, L, L, R}, {L, L, R}, {L, R}, {R}};
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // The payload i+40 is not the same as the index, so a check that passed could not come
        // from the index leaking through.
        EXPECT_EQ(tag_path(composite::wrap(i, 5, AnyValue(int(i) + 40))), paths[i]) << i;
        auto routed = composite::unwrap(5, composite::wrap(i, 5, AnyValue(int(i) + 40)));
        ASSERT_TRUE(routed) << i;
        EXPECT_EQ(routed->index, i);
        ASSERT_NE(routed->value.get_if<int>(), nullptr);
        EXPECT_EQ(*routed->value.get_if<int>(), int(i) + 40);
    }
    EXPECT_FALSE(composite::unwrap(5, AnyValue(7)));  // not tagged at all
}

TEST(SwarmComposite, SwarmEventsReachAllInOrderAndHandlerEventsReachOne) {
    Five five;
    // A single swarm event reaches every member in order 0 to 4.
    five.members().on_swarm_event(FromSwarm{NewListener{1}});
    EXPECT_EQ(five.journal, (std::vector<std::string>{"swarm 0", "swarm 1", "swarm 2", "swarm 3", "swarm 4"}));
    // The peer is random and the connection id is the same for every event, so only the tag
    // decides which member gets each event.
    for (std::size_t i = 0; i < 5; ++i)
        five.members().on_connection_handler_event(PeerId::random(), 1, composite::wrap(i, 5, AnyValue(int(i))));
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(five.all()[i]->handler_events, std::vector<int>{int(i)}) << i;
}

TEST(SwarmComposite, DialAddressesAppendInMemberOrderUntilARefusal) {
    Five five;
    five.m0.addresses = {ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/10.0.0.2/tcp/1")};
    five.m1.addresses = {ma("/ip4/10.0.0.1/tcp/1")};
    five.m3.addresses = {ma("/ip4/10.0.0.3/tcp/1")};
    std::optional<PeerId> peer = PeerId::random();
    auto all = five.members().handle_pending_outbound_connection(1, peer, {}, Role::dialer);
    ASSERT_TRUE(all);
    EXPECT_EQ(*all, (std::vector<Multiaddr>{ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/10.0.0.2/tcp/1"),
                                            ma("/ip4/10.0.0.1/tcp/1"), ma("/ip4/10.0.0.3/tcp/1")}));

    five.journal.clear();
    // m2 refuses: the result carries its text, and the journal shows that members 3 and 4 were
    // never asked.
    five.m2.refuse = "not now";
    auto refused = five.members().handle_pending_outbound_connection(1, peer, {}, Role::dialer);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "not now");
    EXPECT_EQ(five.journal, (std::vector<std::string>{"dial 0", "dial 1", "dial 2"}));
}

TEST(SwarmComposite, HandlersNestInOrderAndARefusalStopsTheBuild) {
    Five five;
    auto nested = five.members().new_handler(NewConnection{1, PeerId::random(), {Role::listener, Multiaddr(), Multiaddr()}});
    ASSERT_TRUE(nested);
    // The outermost handler is a SelectHandler, and each member built its own handler in member
    // order.
    EXPECT_NE(dynamic_cast<SelectHandler*>(nested->get()), nullptr);
    EXPECT_EQ(five.journal, (std::vector<std::string>{"handler 0", "handler 1", "handler 2", "handler 3", "handler 4"}));

    five.journal.clear();
    // A refusal from m1 ends the build, so m2 to m4 never create handlers.
    five.m1.refuse = "no";
    auto refused = five.members().new_handler(NewConnection{1, PeerId::random(), {}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(five.journal, (std::vector<std::string>{"handler 0", "handler 1"}));
}

TEST(SwarmComposite, FirstReadyMemberDecidesEachPollAndActionsAreWrapped) {
    Five five;
    PeerId peer = PeerId::random();
    five.m0.ready.push_back(GenerateEvent<int>{10});
    five.m1.ready.push_back(GenerateEvent<int>{11});
    // m2 has nothing queued, so the third poll has to pass over it and reach m3.
    five.m3.ready.push_back(NotifyHandler{peer, ConnectionId(5), AnyValue(33)});
    five.m4.ready.push_back(Dial{DialOpts::to_peer(peer)});
    PollContext cx;

    auto first = five.members().poll(cx);
    ASSERT_TRUE(first);
    auto* e0 = std::get_if<GenerateEvent<FiveEvents>>(&*first);
    ASSERT_NE(e0, nullptr);
    // Every alternative of FiveEvents is an int, so only the variant index shows that member 0
    // produced this event.
    EXPECT_EQ(e0->event.index(), 0u);
    EXPECT_EQ(five.journal, std::vector<std::string>{"poll 0"});  // later members wait

    // m0's queue is now empty, so m1 answers this poll.
    auto second = five.members().poll(cx);
    ASSERT_TRUE(second);
    EXPECT_EQ(std::get<GenerateEvent<FiveEvents>>(*second).event.index(), 1u);

    auto third = five.members().poll(cx);
    ASSERT_TRUE(third);
    auto* notify = std::get_if<NotifyHandler>(&*third);
    ASSERT_NE(notify, nullptr);
    EXPECT_EQ(notify->connection, std::optional<ConnectionId>(5));
    // m3's command comes back wrapped in m3's tag path, so it can later be routed to m3's handler.
    // The connection id 5 is left unchanged.
    EXPECT_EQ(tag_path(std::move(notify->command)), (std::vector<Side>{Side::left, Side::right}));

    // m4's Dial passes through without wrapping. After it every queue is empty, so the last poll
    // returns nothing.
    auto fourth = five.members().poll(cx);
    ASSERT_TRUE(fourth);
    EXPECT_TRUE(std::holds_alternative<Dial>(*fourth));
    EXPECT_FALSE(five.members().poll(cx));
}

}  // namespace
