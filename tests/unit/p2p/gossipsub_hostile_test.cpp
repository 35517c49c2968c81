// Hostile gossip peers: floods of subscriptions and of messages must leave the
// router's tables within their caps, and a peer that never reads must not grow
// its connection's send queue, while a well-behaved peer is still served.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <string>

#include "p2p/log/capture_sink.hpp"
#include "p2p/log/targets.hpp"
#include "p2p/protocols/gossipsub/handler.hpp"
#include "p2p/protocols/gossipsub/router.hpp"
#include "p2p/runtime/task.hpp"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/gossip_small_mesh.hpp"
#include "tests/support/handler_driver.hpp"

namespace {

using namespace p2p::gossipsub;

const TopicHash topic{"chat"};

struct Target {
    p2p::Ed25519Keypair key = p2p::Ed25519Keypair::generate();
    Config config = vorn_test::small_mesh_config();
    std::unique_ptr<Router> router;
    Clock::time_point now = Clock::now();

    Target() {
        config.authenticity = Signed{key};
        router = std::make_unique<Router>(p2p::PeerId::from_public_key(key.public_key()), config, 7);
        EXPECT_TRUE(router->subscribe(topic, now).ok());
    }
    p2p::PeerId connect(const p2p::PeerId& peer) {
        router->add_peer(peer, false);
        router->set_peer_kind(peer, PeerKind::meshsub_v1_1);
        return peer;
    }
    // Hands `rpc` to the router and returns the messages it delivered; the rest of
    // its output is dropped so that a long attack does not pile it up here.
    std::vector<events::Message> feed(const p2p::PeerId& from, const Rpc& rpc) {
        router->handle_rpc(from, rpc, now);
        std::vector<events::Message> delivered;
        while (auto out = router->next_output())
            if (auto* e = std::get_if<Event>(&*out))
                if (auto* m = std::get_if<events::Message>(e)) delivered.push_back(std::move(*m));
        return delivered;
    }
    // A peer with its own key joins our topic; its signed message must arrive.
    void expect_well_behaved_peer_served() {
        auto honest_key = p2p::Ed25519Keypair::generate();
        auto honest = connect(p2p::PeerId::from_public_key(honest_key.public_key()));
        Rpc join;
        join.subscriptions.push_back(Subscription{true, topic});
        feed(honest, join);
        auto peers = router->topic_peers(topic);
        EXPECT_NE(std::find(peers.begin(), peers.end(), honest), peers.end());
        Rpc say;
        say.messages.push_back(build_message(Signed{honest_key}, topic, Bytes{'h', 'i'}, 1));
        auto got = feed(honest, say);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].message.source, honest);
        EXPECT_EQ(got[0].message.data, (Bytes{'h', 'i'}));
    }
};

std::string topic_name(std::size_t peer, std::size_t n, std::size_t length) {
    std::string name = "junk-" + std::to_string(peer) + "-" + std::to_string(n) + "-";
    if (name.size() < length) name.append(length - name.size(), 'x');
    return name;
}

TEST(GossipsubHostile, SubscriptionFloodsStayWithinTheTopicCaps) {
    struct Case {
        const char* name;
        std::size_t peers;
        std::size_t topics_per_peer;
        std::size_t topic_length;
        bool unsubscribe_each;  // each subscription is taken back in the same RPC
    };
    const Config caps;
    const Case cases[] = {
        {"one peer, 500,000 fresh topics", 1, 500'000, 0, false},
        {"50 peers, 10,000 fresh topics each", 50, 10'000, 0, false},
        {"topic names over the length cap", 1, 1'000, caps.max_topic_length + 1, false},
        {"100,000 topics subscribed and left again", 1, 100'000, 0, true},
    };
    constexpr std::size_t kPerRpc = 1000;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target target;
        std::vector<p2p::PeerId> attackers;
        for (std::size_t p = 0; p < c.peers; ++p) attackers.push_back(target.connect(p2p::PeerId::random()));
        for (std::size_t p = 0; p < c.peers; ++p) {
            for (std::size_t first = 0; first < c.topics_per_peer; first += kPerRpc) {
                Rpc rpc;
                for (std::size_t n = first; n < std::min(first + kPerRpc, c.topics_per_peer); ++n) {
                    TopicHash t{topic_name(p, n, c.topic_length)};
                    rpc.subscriptions.push_back(Subscription{true, t});
                    if (c.unsubscribe_each) rpc.subscriptions.push_back(Subscription{false, t});
                }
                target.feed(attackers[p], rpc);
            }
        }
        EXPECT_LE(target.router->tracked_topic_count(), target.config.max_tracked_topics);
        for (const auto& a : attackers)
            EXPECT_LE(target.router->subscription_count(a), target.config.max_subscriptions_per_peer);
        if (c.topic_length > target.config.max_topic_length || c.unsubscribe_each) {
            EXPECT_EQ(target.router->tracked_topic_count(), 0u);
        }
        target.expect_well_behaved_peer_served();
    }
}

TEST(GossipsubHostile, MessagesOnTopicsWeAreNotInCostNoSeenEntryAndNoCrypto) {
    Target target;
    auto attacker = target.connect(p2p::PeerId::random());
    // 400,000 unsigned messages with fresh sequence numbers on a topic nobody joined.
    const TopicHash elsewhere{"nobody-here"};
    constexpr std::uint64_t kMessages = 400'000;
    constexpr std::uint64_t kPerRpc = 1000;
    for (std::uint64_t first = 0; first < kMessages; first += kPerRpc) {
        Rpc rpc;
        for (std::uint64_t n = first; n < first + kPerRpc; ++n)
            rpc.messages.push_back(build_message(Author{attacker}, elsewhere, Bytes{1}, n));
        EXPECT_TRUE(target.feed(attacker, rpc).empty());
    }
    EXPECT_EQ(target.router->seen_count(), 0u);

    // Signatures are checked only on our topic: a forged signature elsewhere is
    // never looked at, on our topic it is refused, and a forged copy of a message
    // already seen costs no check either.
    auto sink = std::make_shared<p2p::log::CaptureSink>();
    p2p::log::install(sink, p2p::log::Level::Debug);
    auto author = p2p::Ed25519Keypair::generate();
    auto forged = [&](const TopicHash& t, std::uint64_t seqno) {
        auto raw = build_message(Signed{author}, t, Bytes{2}, seqno);
        (*raw.signature)[3] ^= 0x01;
        Rpc rpc;
        rpc.messages.push_back(std::move(raw));
        return rpc;
    };
    auto signature_checks = [&] {
        std::size_t n = 0;
        for (const auto& e : sink->events()) n += e.message.find("signature") != std::string::npos;
        return n;
    };
    target.feed(attacker, forged(elsewhere, 1));
    EXPECT_EQ(signature_checks(), 0u);
    EXPECT_TRUE(target.feed(attacker, forged(topic, 1)).empty());
    EXPECT_EQ(signature_checks(), 1u);
    // The real message after its forgery is still delivered, once.
    Rpc real;
    real.messages.push_back(build_message(Signed{author}, topic, Bytes{2}, 1));
    EXPECT_EQ(target.feed(attacker, real).size(), 1u);
    EXPECT_TRUE(target.feed(attacker, real).empty());
    EXPECT_TRUE(target.feed(attacker, forged(topic, 1)).empty());
    EXPECT_EQ(signature_checks(), 1u);
    p2p::log::install(nullptr, p2p::log::Level::Off);

    EXPECT_EQ(target.router->seen_count(), 1u);
    target.expect_well_behaved_peer_served();
}

// A flood of validly signed messages on our topic is delivered and forwarded,
// but the message cache stays within its bytes and the seen cache within its
// count; a message cached before the flood, and one after the cache aged out,
// is served by IWANT.
TEST(GossipsubHostile, SignedFloodOnOurTopicStaysWithinTheCacheBounds) {
    struct Case {
        const char* name;
        std::size_t messages;
        std::size_t data_size;
    };
    const Case cases[] = {
        {"20,000 messages of 300 bytes", 20'000, 300},
        {"200 messages of 60,000 bytes", 200, 60'000},
    };
    constexpr std::size_t kPerRpc = 100;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Target target;
        auto attacker_key = p2p::Ed25519Keypair::generate();
        auto attacker = target.connect(p2p::PeerId::from_public_key(attacker_key.public_key()));
        auto listener = target.connect(p2p::PeerId::random());
        auto honest_key = p2p::Ed25519Keypair::generate();
        auto honest = target.connect(p2p::PeerId::from_public_key(honest_key.public_key()));
        Rpc join;
        join.subscriptions.push_back(Subscription{true, topic});
        join.graft.push_back(Graft{topic});
        for (const auto& p : {attacker, listener, honest}) target.feed(p, join);
        auto mesh = target.router->mesh_peers(topic);
        ASSERT_NE(std::find(mesh.begin(), mesh.end(), listener), mesh.end());

        // Feeds `rpc`; returns how many messages it delivered and how many went to the listener.
        auto feed = [&](const p2p::PeerId& from, const Rpc& rpc) {
            target.router->handle_rpc(from, rpc, target.now);
            std::pair<std::size_t, std::size_t> counts{0, 0};
            while (auto out = target.router->next_output()) {
                if (auto* e = std::get_if<Event>(&*out)) counts.first += std::holds_alternative<events::Message>(*e);
                if (auto* s = std::get_if<SendRpc>(&*out))
                    if (s->peer == listener) counts.second += s->rpc.messages.size();
            }
            return counts;
        };
        auto say = [&](std::uint64_t seqno) {
            Rpc rpc;
            rpc.messages.push_back(build_message(Signed{honest_key}, topic, Bytes{'h', 'i'}, seqno));
            EXPECT_EQ(feed(honest, rpc).first, 1u);
            auto message = read_message(rpc.messages[0], ValidationMode::strict);
            return default_message_id(*message);
        };
        auto served_to_listener = [&](const MessageId& id) {
            Rpc want;
            want.iwant.push_back(IWant{{id}});
            return feed(listener, want).second;
        };
        auto before = say(1);

        std::size_t delivered = 0, forwarded = 0, most_cached = 0, most_seen = 0;
        for (std::size_t first = 0; first < c.messages; first += kPerRpc) {
            Rpc rpc;
            for (std::size_t n = first; n < std::min(first + kPerRpc, c.messages); ++n)
                rpc.messages.push_back(build_message(Signed{attacker_key}, topic, Bytes(c.data_size, 0x5a), n + 1));
            auto [d, f] = feed(attacker, rpc);
            delivered += d;
            forwarded += f;
            most_cached = std::max(most_cached, target.router->cached_message_bytes());
            most_seen = std::max(most_seen, target.router->seen_count());
        }
        EXPECT_LE(most_cached, target.config.max_cached_message_bytes);
        EXPECT_LE(most_seen, target.config.max_seen_messages);
        EXPECT_GT(most_cached, target.config.max_cached_message_bytes / 2) << "the cache is used up to its bound";
        EXPECT_EQ(delivered, c.messages);
        EXPECT_EQ(forwarded, c.messages);
        EXPECT_EQ(served_to_listener(before), 1u) << "what was cached before the flood stays servable";

        // Once the windows age out, the cache takes messages again.
        for (std::size_t i = 0; i < target.config.history_length; ++i) {
            target.now += target.config.heartbeat_interval;
            target.router->heartbeat(target.now);
            feed(honest, Rpc{});
        }
        EXPECT_EQ(target.router->cached_message_bytes(), 0u);
        EXPECT_EQ(served_to_listener(say(2)), 1u);
    }
}

// Drains the peer's end of a pipe and counts what arrived.
boost::asio::awaitable<void> read_all(p2p::ByteStreamPtr stream, std::shared_ptr<std::size_t> received) {
    std::vector<std::uint8_t> chunk(4096);
    for (;;) {
        auto n = co_await stream->read_some(chunk);
        if (!n || *n == 0) co_return;
        *received += *n;
    }
}

TEST(GossipsubHostile, PeerThatNeverReadsCannotGrowTheQueueOfUndroppableFrames) {
    struct Case {
        const char* name;
        bool peer_reads;
    };
    constexpr std::size_t kQueueBytes = 64 * 1024;
    constexpr std::size_t kFrames = 100'000;  // 10 MB of frames of 100 bytes
    for (const Case c : {Case{"never reads", false}, Case{"reads", true}}) {
        SCOPED_TRACE(c.name);
        boost::asio::io_context io;
        Handler handler(HandlerSettings{{"/meshsub/1.1.0"}, 16 * 1024, 5000, kQueueBytes, 5});
        vorn_test::HandlerDriver driver(io, handler);
        auto not_reading = [&] { return driver.events_of<handler::ToBehaviour, handler::PeerNotReading>(); };
        ASSERT_TRUE(driver.drive_until([&] { return !driver.opened().empty(); }));
        // Small pipe buffers, so that a peer that does not read pushes back at once.
        p2p::testing::PipeOptions small;
        small.capacity = 4096;
        auto [ours, theirs] = p2p::testing::make_memory_pipe(io.get_executor(), small);
        handler.on_outbound_stream("/meshsub/1.1.0", std::move(ours), p2p::AnyValue{});
        auto received = std::make_shared<std::size_t>(0);
        if (c.peer_reads) p2p::rt::spawn_detached(io.get_executor(), read_all(std::move(theirs), received),
                                                  p2p::log::target::kGossipsub);
        std::size_t sent = 0, most_queued = 0;
        for (std::size_t i = 0; i < kFrames && handler.keep_alive(); ++i) {
            handler.on_behaviour_command(p2p::AnyValue(handler::FromBehaviour{handler::SendFrames{{Bytes(100, 0x5a)}, false}}));
            sent += 100;
            most_queued = std::max(most_queued, handler.queued_bytes());
            // A reading peer is given the time to read; the other one has it too.
            if (i % 100 == 99) driver.drive_until([&] { return handler.queued_bytes() < kQueueBytes / 2; },
                                                  std::chrono::milliseconds(c.peer_reads ? 10'000 : 1));
        }
        EXPECT_LE(most_queued, kQueueBytes);
        if (c.peer_reads) {
            EXPECT_TRUE(handler.keep_alive());
            EXPECT_TRUE(driver.drive_until([&] { return *received == sent; }));
            EXPECT_EQ(*received, kFrames * 100);
            EXPECT_TRUE(not_reading().empty());
        } else {
            EXPECT_FALSE(handler.keep_alive());
            EXPECT_EQ(handler.queued_bytes(), 0u);
            driver.drive_until([] { return false; }, std::chrono::milliseconds(50));
            EXPECT_EQ(not_reading().size(), 1u);
            // Later frames are refused without being queued.
            handler.on_behaviour_command(p2p::AnyValue(handler::FromBehaviour{handler::SendFrames{{Bytes(100, 1)}, false}}));
            EXPECT_EQ(handler.queued_bytes(), 0u);
        }
    }
}

}  // namespace
