// The Kademlia behaviour's inbound path without a swarm: requests handed in as
// its handlers would, answers read from what it asks of the swarm. What hostile
// peers send must stay within the store's bounds and leave our records served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/protocols/kad/behaviour.hpp"

namespace {

using namespace p2p::kad;

struct Node {
    // Each node gets its own random peer id. make_behaviour writes it into the config.
    explicit Node(Config config = {}, StoreConfig store = {})
        : local(p2p::PeerId::random()), behaviour(make_behaviour(local, std::move(config), store)) {}

    // Overrides the config's local peer and store, then dereferences the create result without
    // checking it.
    static Behaviour make_behaviour(const p2p::PeerId& local, Config config, StoreConfig store) {
        config.local_peer = local;
        config.store = store;
        return std::move(*Behaviour::create(std::move(config)));
    }

    // Hands in a message as if the handler on connection kConnection had read it. Request ids
    // count up from 1.
    void request(const p2p::PeerId& from, Message message) {
        behaviour.on_connection_handler_event(from, kConnection, p2p::AnyValue(handler::ToBehaviour{handler::InboundRequest{next++, std::move(message)}}));
    }
    // What the behaviour asked of the swarm until it had nothing more.
    std::vector<p2p::swarm::ToSwarm<Event>> drain() {
        // Polls until the behaviour has no action left, with 100'000 as a cap. Actions taken here
        // are gone, so a later drain sees only new ones.
        std::vector<p2p::swarm::ToSwarm<Event>> out;
        p2p::swarm::PollContext cx{p2p::rt::Waker(), io.get_executor()};
        for (int i = 0; i < 100'000; ++i) {
            auto action = behaviour.poll(cx);
            if (!action) break;
            out.push_back(std::move(*action));
        }
        return out;
    }
    // The answers given to the handlers, in order.
    std::vector<Message> answers() {
        // Keeps only SendResponse commands to handlers. Acknowledgements and all other actions are
        // dropped.
        std::vector<Message> out;
        for (auto& action : drain())
            if (auto* n = std::get_if<p2p::swarm::NotifyHandler>(&action))
                if (auto* m = n->command.get_if<handler::FromBehaviour>())
                    if (auto* r = std::get_if<handler::SendResponse>(m)) out.push_back(std::move(r->message));
        return out;
    }

    static constexpr p2p::swarm::ConnectionId kConnection = 7;
    boost::asio::io_context io;
    p2p::PeerId local;
    Behaviour behaviour;
    std::uint64_t next = 1;
};

// True only for an InboundHandled acknowledgement.
bool is_handled(p2p::AnyValue& command) {
    auto* m = command.get_if<handler::FromBehaviour>();
    return m && std::holds_alternative<handler::InboundHandled>(*m);
}

// key_of("/junk/", 3) gives the bytes of "/junk/3".
Bytes key_of(std::string_view prefix, std::size_t i) {
    std::string text = std::string(prefix) + std::to_string(i);
    return Bytes(text.begin(), text.end());
}

// A record under the message's own key, with a one-byte value and no optional fields.
Message put_value(Bytes key) {
    Message m;
    m.type = MessageType::put_value;
    m.key = key;
    m.record = Record{key, Bytes{0xee}, std::nullopt, std::nullopt};
    return m;
}

Message get_value(Bytes key) {
    Message m;
    m.type = MessageType::get_value;
    m.key = std::move(key);
    return m;
}

TEST(KadInbound, ProviderAddressesAreCappedAndTheAnnouncementIsAcknowledged) {
    Config config;
    Node node(config);
    auto announcer = p2p::PeerId::random();
    Message add;
    add.type = MessageType::add_provider;
    add.key = key_of("/test/provided/", 1);
    KadPeer self{announcer, {}, ConnectionType::connected};
    // 1000 addresses, ports 1000 through 1999.
    for (int i = 0; i < 1000; ++i)
        self.addresses.push_back(*p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/" + std::to_string(1000 + i)));
    add.provider_peers.push_back(self);
    node.request(announcer, add);

    bool acknowledged = false;
    for (auto& action : node.drain())
        if (auto* n = std::get_if<p2p::swarm::NotifyHandler>(&action))
            acknowledged |= is_handled(n->command) && n->connection == Node::kConnection;
    EXPECT_TRUE(acknowledged) << "the handler reads the stream's next request only once told";

    auto stored = node.behaviour.store().providers(add.key);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].addresses.size(), config.max_provider_addresses);
    EXPECT_EQ(stored[0].addresses.front(), self.addresses.front()) << "the announcer's first addresses are kept";

    Message get;
    get.type = MessageType::get_providers;
    get.key = add.key;
    // Asked by a different peer, so the answer comes from the store rather than from the
    // announcer's connection.
    node.request(p2p::PeerId::random(), get);
    auto answers = node.answers();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].provider_peers.size(), 1u);
    EXPECT_EQ(answers[0].provider_peers[0].addresses.size(), config.max_provider_addresses);
}

TEST(KadInbound, OurRecordIsStoredAndServedWhenPeersFilledTheStore) {
    StoreConfig store;
    store.max_records = 64;
    Node node({}, store);
    auto junk = p2p::PeerId::random();
    // 72 puts into a store that holds 64 records.
    for (std::size_t i = 0; i < store.max_records + 8; ++i) node.request(junk, put_value(key_of("/junk/", i)));
    (void)node.drain();
    ASSERT_EQ(node.behaviour.store().num_records(), store.max_records) << "peers' records stay unfiltered but bounded";

    Record ours{key_of("/name/", 1), Bytes{'m', 'e'}, std::nullopt, std::nullopt};
    auto put = node.behaviour.put_record(ours, 1);
    ASSERT_TRUE(put.ok()) << put.error().describe();
    // The put succeeds at a full store, and the count stays at 64: our record is held without
    // growing the store past its bound.
    EXPECT_EQ(node.behaviour.store().num_records(), store.max_records);
    (void)node.drain();

    // Peers go on flooding: our record keeps its place, theirs are refused.
    for (std::size_t i = 0; i < 8; ++i) node.request(junk, put_value(key_of("/more-junk/", i)));
    (void)node.drain();
    // Asked by another peer after eight more puts: the answer must still carry our value.
    node.request(p2p::PeerId::random(), get_value(ours.key));
    auto answers = node.answers();
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].record);
    EXPECT_EQ(answers[0].record->value, ours.value);
}

}  // namespace
