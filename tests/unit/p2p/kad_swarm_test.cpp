// Kademlia between our own swarms on loopback: lookups, records, caching, what
// enters the routing table, and raw requests from a hand-written client.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>

#include "p2p/protocols/kad/behaviour.hpp"
#include "p2p/protocols/kad/framing.hpp"
#include "tests/support/stream_behaviour.hpp"
#include "tests/support/swarm_net.hpp"

namespace {

using namespace p2p::kad;
using vorn_test::SwarmNet;
using KadNode = vorn_test::SwarmNode<Behaviour>;

// Every node in this file speaks this protocol name, and the raw client opens streams on it.
constexpr const char* protocol = "/test/kad/1.0.0";

Config test_config() {
    Config config;
    config.protocol_names = {protocol};
    return config;
}

// The factory receives the swarm's keys, so each behaviour's `local_peer` matches its node's peer
// id; the `*` assumes `create` succeeds.
KadNode& add_kad(SwarmNet& net, Config config = test_config()) {
    return net.add<Behaviour>([config](const p2p::Ed25519Keypair& keys) {
        auto peer = p2p::PeerId::from_public_key(keys.public_key());
        Config with_peer = config;
        with_peer.local_peer = peer;
        return std::make_unique<Behaviour>(std::move(*Behaviour::create(std::move(with_peer))));
    });
}

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

template <class T>
const T* progress_result(const Event& e, QueryId id, ProgressStep* step = nullptr) {
    auto* p = std::get_if<OutboundQueryProgressed>(&e);
    if (!p || p->id != id) return nullptr;
    if (step) *step = p->step;
    return std::get_if<T>(&p->result);
}

// The behaviour events of a node, in order.
std::vector<Event> kad_events(const KadNode& node) {
    std::vector<Event> out;
    for (const auto& e : node.events)
        if (auto* b = std::get_if<p2p::swarm::event::Behaviour<Event>>(&e)) out.push_back(b->event);
    return out;
}

bool query_done(const KadNode& node, QueryId id) {
    for (const auto& e : kad_events(node))
        if (auto* p = std::get_if<OutboundQueryProgressed>(&e); p && p->id == id && p->step.last) return true;
    return false;
}

// Each node adds the address of every other node, so every ordered pair knows each other.
void know_each_other(std::vector<KadNode*> nodes) {
    for (auto* a : nodes)
        for (auto* b : nodes)
            if (a != b) a->behaviour().add_address(b->peer, *b->address);
}

TEST(KadSwarm, FindNodeWalksThroughAnIntermediary) {
    SwarmNet net;
    auto& a = add_kad(net);
    auto& b = add_kad(net);
    auto& c = add_kad(net);
    // A knows only B, and only B knows C, so A can find C only through B's answer.
    a.behaviour().add_address(b.peer, *b.address);
    b.behaviour().add_address(c.peer, *c.address);

    QueryId id = a.behaviour().get_closest_peers(c.peer);
    ASSERT_TRUE(net.drive([&] { return query_done(a, id); }));
    std::vector<p2p::PeerId> found;
    for (const auto& e : kad_events(a))
        if (auto* r = progress_result<GetClosestPeersResult>(e, id)) {
            auto* ok = std::get_if<GetClosestPeersOk>(r);
            ASSERT_NE(ok, nullptr);
            // The reported key is the raw bytes of C's peer id.
            EXPECT_EQ(ok->key, c.peer.to_bytes());
            for (const auto& p : ok->peers) {
                found.push_back(p.peer);
                // Every peer found must come with at least one address.
                EXPECT_FALSE(p.addresses.empty());
            }
        }
    EXPECT_NE(std::find(found.begin(), found.end(), b.peer), found.end());
    EXPECT_NE(std::find(found.begin(), found.end(), c.peer), found.end());

    // C was learnt from B and dialled: confirming the protocol put it in A's
    // table under the dialled address.
    ASSERT_NE(a.behaviour().routing_table().find(c.peer), nullptr);
    EXPECT_EQ(a.behaviour().routing_table().find(c.peer)->addresses.front(), *c.address);
    // Exactly one `RoutingUpdated` marks C as a new peer in A's table.
    EXPECT_EQ(a.count<RoutingUpdated>([&](const RoutingUpdated& r) { return r.peer == c.peer && r.is_new_peer; }), 1u);
    // C only saw an inbound connection from A: no routable address for it.
    EXPECT_EQ(c.behaviour().routing_table().find(a.peer), nullptr);
    EXPECT_GE(c.count<UnroutablePeer>([&](const UnroutablePeer& u) { return u.peer == a.peer; }), 1u);
    // C did receive A's find-node request, so A's connection to C was real.
    EXPECT_GE(c.count<InboundRequest>([&](const InboundRequest& r) {
        auto* f = std::get_if<InboundRequest::FindNode>(&r.request);
        return f && f->source == a.peer;
    }), 1u);
}

TEST(KadSwarm, PutOnOneNodeGetFromAnotherReportsEachRecordFound) {
    SwarmNet net;
    auto& a = add_kad(net);
    auto& b = add_kad(net);
    auto& c = add_kad(net);
    know_each_other({&a, &b, &c});

    Record record{bytes_of("/test/greeting"), bytes_of("hello"), std::nullopt, std::nullopt};
    // A quorum of 1 means a single stored copy is enough for the put to report success.
    auto put = a.behaviour().put_record(record, 1);
    ASSERT_TRUE(put.ok());
    ASSERT_TRUE(net.drive([&] { return query_done(a, *put); }));
    bool put_ok = false;
    for (const auto& e : kad_events(a))
        if (auto* r = progress_result<PutRecordResult>(e, *put)) put_ok = std::holds_alternative<PutRecordOk>(*r);
    ASSERT_TRUE(put_ok);
    // The quorum of one ends the query; the other put may still be on its way.
    ASSERT_TRUE(net.drive([&] {
        return b.behaviour().store().get(record.key) != nullptr && c.behaviour().store().get(record.key) != nullptr;
    })) << "a put goes to each of the k closest";
    EXPECT_EQ(b.behaviour().store().get(record.key)->value, record.value);
    // C forgets it again, so that only A and B can supply it.
    c.behaviour().store().remove(record.key);

    // C no longer holds the record, so A and B are its only possible suppliers.
    QueryId get = c.behaviour().get_record(record.key);
    ASSERT_TRUE(net.drive([&] { return query_done(c, get); }));
    std::vector<p2p::PeerId> suppliers;
    std::size_t expected_step = 1;
    bool finished = false;
    // Step counts run 1, 2, 3... without gaps; every found record comes in a non-final step, and
    // only the closing report is `last`.
    for (const auto& e : kad_events(c)) {
        ProgressStep step;
        auto* r = progress_result<GetRecordResult>(e, get, &step);
        if (!r) continue;
        EXPECT_EQ(step.count, expected_step++);
        auto* ok = std::get_if<GetRecordOk>(r);
        ASSERT_NE(ok, nullptr);
        if (auto* f = std::get_if<GetRecordOk::FoundRecord>(&ok->value)) {
            EXPECT_FALSE(step.last);
            ASSERT_TRUE(f->record.peer);
            suppliers.push_back(*f->record.peer);
            EXPECT_EQ(f->record.record.value, record.value);
        } else {
            EXPECT_TRUE(step.last);
            finished = true;
        }
    }
    EXPECT_TRUE(finished);
    // Sorting both lists compares them as sets, because the order in which suppliers answer is not
    // fixed.
    std::sort(suppliers.begin(), suppliers.end());
    std::vector<p2p::PeerId> holders{a.peer, b.peer};
    std::sort(holders.begin(), holders.end());
    EXPECT_EQ(suppliers, holders);
}

// More closest peers than requests a lookup keeps in flight: a quorum of one
// must not keep the record from the rest of the k closest.
TEST(KadSwarm, PutWithQuorumOneStillReachesEveryClosestPeer) {
    SwarmNet net;
    std::vector<KadNode*> nodes;
    // Seven nodes: the putter and six others, all within the default k closest.
    for (int i = 0; i < 7; ++i) nodes.push_back(&add_kad(net));
    KadNode& putter = *nodes.front();
    // Only the putter learns addresses; the other six do not know each other.
    for (auto* n : nodes)
        if (n != &putter) putter.behaviour().add_address(n->peer, *n->address);

    Record record{bytes_of("/test/everywhere"), bytes_of("v"), std::nullopt, std::nullopt};
    auto put = putter.behaviour().put_record(record, 1);
    ASSERT_TRUE(put.ok());
    ASSERT_TRUE(net.drive([&] { return query_done(putter, *put); }));
    // Waits past the end of the query, because the puts that are not needed for the quorum may
    // still be on their way.
    EXPECT_TRUE(net.drive([&] {
        return std::all_of(nodes.begin() + 1, nodes.end(),
                           [&](KadNode* n) { return n->behaviour().store().get(record.key) != nullptr; });
    })) << "stored at the other six nodes";
}

TEST(KadSwarm, LookupCachesRecordAtNearestPeerThatLackedIt) {
    SwarmNet net;
    auto& a = add_kad(net);
    auto& b = add_kad(net);
    auto& c = add_kad(net);
    know_each_other({&a, &b, &c});
    Record record{bytes_of("/test/cached"), bytes_of("v"), std::nullopt, std::nullopt};
    // Put straight into A's store, so no node but A holds the record before the lookup.
    ASSERT_TRUE(a.behaviour().store().put(record).ok());

    QueryId get = c.behaviour().get_record(record.key);
    ASSERT_TRUE(net.drive([&] { return query_done(c, get); }));
    // B was asked and lacked the record; it should then receive a cached copy from C's lookup.
    ASSERT_TRUE(net.drive([&] { return b.behaviour().store().get(record.key) != nullptr; }));
    EXPECT_EQ(b.behaviour().store().get(record.key)->value, record.value);
}

TEST(KadSwarm, GetOfMissingRecordEndsNotFound) {
    SwarmNet net;
    auto& a = add_kad(net);
    auto& b = add_kad(net);
    know_each_other({&a, &b});
    QueryId get = a.behaviour().get_record(bytes_of("/test/absent"));
    ASSERT_TRUE(net.drive([&] { return query_done(a, get); }));
    std::size_t reports = 0;
    for (const auto& e : kad_events(a))
        if (auto* r = progress_result<GetRecordResult>(e, get)) {
            ++reports;
            auto* err = std::get_if<GetRecordError>(r);
            ASSERT_NE(err, nullptr);
            EXPECT_TRUE(std::holds_alternative<GetRecordError::NotFound>(err->value));
        }
    // A missing record produces a single `NotFound` report and no intermediate steps.
    EXPECT_EQ(reports, 1u);
}

// Polling a swarm with nothing to do must not queue work each time: a
// one-thread loop that runs ready work a handler at a time then falls behind
// for good, and sockets go unread until some timeout stirs it.
TEST(KadSwarm, IdlePollsQueueNoWork) {
    SwarmNet net;
    auto& a = add_kad(net);
    auto& b = add_kad(net);
    know_each_other({&a, &b});
    QueryId id = a.behaviour().get_record(bytes_of("/test/idle"));
    ASSERT_TRUE(net.drive([&] { return query_done(a, id); }));
    // Settle: let the streams of the lookup finish their closing handshakes.
    for (int i = 0, quiet = 0; i < 1000 && quiet < 20; ++i) {
        bool events = false;
        for (auto* n : {&a, &b})
            for (int j = 0; j < 1000 && n->swarm->poll_next(p2p::rt::Waker()); ++j) events = true;
        // A round counts as quiet only if no node had events and `io().poll()` ran no handlers;
        // any activity resets the streak to zero.
        quiet = (!events && net.io().poll() == 0) ? quiet + 1 : 0;
    }

    constexpr int polls = 500;
    // 500 rounds of idle polls on both nodes.
    for (int i = 0; i < polls; ++i)
        for (auto* n : {&a, &b}) (void)n->swarm->poll_next(p2p::rt::Waker());
    // Fewer than 50 handlers may be ready afterwards; idle polls must not queue work each time.
    EXPECT_LT(net.io().poll(), std::size_t{polls} / 10);
}

TEST(KadSwarm, PutRefusedByLocalStoreReturnsItsError) {
    SwarmNet net;
    auto& a = add_kad(net);
    // The local store refuses the same size as in the store tests: 66'559 is accepted and 66'560
    // refused, and the refusal is returned straight from `put_record`.
    auto ok = a.behaviour().put_record(Record{bytes_of("/t/a"), Bytes(66'559, 1), std::nullopt, std::nullopt}, 1);
    EXPECT_TRUE(ok.ok());
    auto refused = a.behaviour().put_record(Record{bytes_of("/t/b"), Bytes(66'560, 1), std::nullopt, std::nullopt}, 1);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().describe(), "the record value is too large");
}

TEST(KadSwarm, PeerWithoutTheProtocolIsNotInsertedByItsConnection) {
    SwarmNet net;
    auto& a = add_kad(net);
    // X speaks only an echo protocol, never the Kademlia one.
    auto& x = net.add<vorn_test::StreamBehaviour>([](const p2p::Ed25519Keypair&) {
        return std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{"/test/echo/1.0.0"});
    });
    ASSERT_TRUE(net.connect(x, a));
    // A round trip on the connection: A refuses a protocol it does not speak.
    x.behaviour().open_stream(a.peer, "/test/other/1.0.0", 1);
    ASSERT_TRUE(net.drive([&] {
        return x.count<vorn_test::StreamFailed>([](const vorn_test::StreamFailed&) { return true; }) == 1;
    }));
    EXPECT_EQ(a.behaviour().routing_table().find(x.peer), nullptr);
    EXPECT_EQ(a.count<RoutingUpdated>([](const RoutingUpdated&) { return true; }), 0u);

    // An explicitly added address still is.
    EXPECT_EQ(a.behaviour().add_address(x.peer, *x.address), RoutingUpdate::success);
    EXPECT_NE(a.behaviour().routing_table().find(x.peer), nullptr);
}

// A hand-written client: one request on a fresh stream, its answer back.
struct RawClient {
    // `net`, `node` and `server` are references, so the client must not outlive them; `next` gives
    // each request its own stream id.
    SwarmNet& net;
    vorn_test::SwarmNode<vorn_test::StreamBehaviour>& node;
    const p2p::PeerId& server;
    int next = 1;

    // Opens a stream tagged with a fresh id, drives the network until that stream opens, then
    // writes one request and reads one reply in a coroutine. Returns nullopt if the stream never
    // opens or the exchange fails.
    std::optional<Message> ask(const Message& request) {
        int id = next++;
        node.behaviour().open_stream(server, protocol, id);
        std::shared_ptr<p2p::ByteStream> stream;
        if (!net.drive([&] {
                for (const auto& e : node.events)
                    if (auto* b = std::get_if<p2p::swarm::event::Behaviour<vorn_test::StreamEvent>>(&e))
                        if (auto* o = std::get_if<vorn_test::StreamOpened>(&b->event); o && o->request == id)
                            stream = o->stream;
                return stream != nullptr;
            }))
            return std::nullopt;
        // Shared with the coroutine, which may outlive a failed wait.
        auto answer = std::make_shared<std::optional<p2p::Result<Message>>>();
        auto exchange = [](std::shared_ptr<p2p::ByteStream> s, Message m,
                           std::shared_ptr<std::optional<p2p::Result<Message>>> out) -> boost::asio::awaitable<void> {
            // Both writing and reading use a 16'384-byte message limit.
            auto w = co_await write_message(*s, m, 16'384);
            if (!w) {
                *out = std::move(w).error();
                co_return;
            }
            // An empty optional from `read_message` means the stream closed before any message
            // arrived, and it is reported as an error.
            auto read = co_await read_message(*s, 16'384);
            if (!read) {
                *out = std::move(read).error();
            } else if (!*read) {
                *out = p2p::Result<Message>(p2p::Error("closed"));
            } else {
                *out = std::move(**read);
            }
            (void)co_await s->close_write();
        };
        boost::asio::co_spawn(stream->get_executor(), exchange(stream, request, answer), boost::asio::detached);
        // Returns nullopt if the exchange never finishes or ended with an error.
        if (!net.drive([&] { return answer->has_value(); }) || !**answer) return std::nullopt;
        return std::move(**answer).value();
    }
};

TEST(KadSwarm, RawClientStoresAndFetchesUnderA32ByteKey) {
    SwarmNet net;
    auto& a = add_kad(net);
    auto& helper = add_kad(net);
    // A knows only `helper`, so `helper` is the only peer a find-node query on A can return.
    a.behaviour().add_address(helper.peer, *helper.address);
    auto& x = net.add<vorn_test::StreamBehaviour>([](const p2p::Ed25519Keypair&) {
        return std::make_unique<vorn_test::StreamBehaviour>(std::vector<std::string>{});
    });
    ASSERT_TRUE(net.connect(x, a));
    RawClient client{net, x, a.peer};

    Bytes key(32);
    // Fills a 32-byte key so that the store and get below use a key of exactly that length.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Message put;
    put.type = MessageType::put_value;
    put.key = key;
    put.record = Record{key, bytes_of("raw value"), std::nullopt, std::nullopt};
    // A put_value request is answered by echoing the request, record included.
    auto echoed = client.ask(put);
    ASSERT_TRUE(echoed);
    EXPECT_EQ(echoed->type, MessageType::put_value);
    ASSERT_TRUE(echoed->record);
    EXPECT_EQ(echoed->record->value, bytes_of("raw value"));
    // The raw put stored the record in A's own store.
    ASSERT_NE(a.behaviour().store().get(key), nullptr);

    Message get;
    get.type = MessageType::get_value;
    get.key = key;
    // get_value returns the record stored under the same key.
    auto got = client.ask(get);
    ASSERT_TRUE(got);
    ASSERT_TRUE(got->record);
    EXPECT_EQ(got->record->key, key);
    EXPECT_EQ(got->record->value, bytes_of("raw value"));

    Message find;
    find.type = MessageType::find_node;
    find.key = key;
    auto closer = client.ask(find);
    ASSERT_TRUE(closer);
    ASSERT_EQ(closer->closer_peers.size(), 1u) << "the asker is left out";
    EXPECT_EQ(closer->closer_peers[0].id, helper.peer);
    EXPECT_EQ(closer->closer_peers[0].addresses.front(), *helper.address);

    Message ping;
    ping.type = MessageType::ping;
    // A ping is answered with a ping.
    auto pong = client.ask(ping);
    ASSERT_TRUE(pong);
    EXPECT_EQ(pong->type, MessageType::ping);
}

}  // namespace
