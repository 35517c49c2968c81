// A hostile peer on the link, played by a raw socket in the other namespace:
// answers claiming the longest TTL the wire allows, a flood of made-up peers
// that fills the table, and a flood of queries. Each time the node keeps a
// bound and still serves the real peers.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>

#include "p2p/protocols/mdns/dns_message.hpp"
#include "p2p/protocols/mdns/mdns_packets.hpp"
#include "tests/integration/mdns_support/driven_node.hpp"
#include "tests/integration/mdns_support/linked_namespaces.hpp"
#include "tests/integration/mdns_support/raw_mdns_peer.hpp"

namespace vorn::test {
namespace {

namespace asio = boost::asio;
namespace mdns = p2p::mdns;
using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;

constexpr std::string_view kService = "_p2p._udp.local";

struct FakePeer {
    PeerId id = PeerId::random();
    Multiaddr address;
    std::uint32_t ttl = 120;
};

// One response naming every fake peer, one PTR answer and one TXT record each.
std::vector<std::uint8_t> announce(const std::vector<FakePeer>& peers) {
    mdns::DnsMessage m;
    m.flags = mdns::dns_flag_response | mdns::dns_flag_authoritative;
    for (std::size_t i = 0; i < peers.size(); ++i) {
        const std::string name = "fake" + std::to_string(i) + "." + std::string(kService);
        m.answers.push_back({std::string(kService), mdns::dns_type::ptr, mdns::dns_class_in, peers[i].ttl,
                             mdns::PtrData{name}});
        m.additionals.push_back({name, mdns::dns_type::txt, mdns::dns_class_in, peers[i].ttl,
                                 mdns::TxtData{{"dnsaddr=" + peers[i].address.with_p2p(peers[i].id)->to_string()}}});
    }
    auto bytes = mdns::encode_dns_message(m);
    EXPECT_TRUE(bytes);
    return bytes ? *bytes : std::vector<std::uint8_t>{};
}

bool is_query(const std::vector<std::uint8_t>& packet) {
    auto m = mdns::decode_dns_message(packet);
    return m && mdns::is_service_query(*m, kService);
}

// True when the packet is an answer announcing `peer`.
bool is_answer_from(const std::vector<std::uint8_t>& packet, const PeerId& peer) {
    auto m = mdns::decode_dns_message(packet);
    if (!m) return false;
    const auto found = mdns::read_announcements(*m, kService, 32);
    return std::any_of(found.begin(), found.end(), [&](const auto& a) { return a.peer == peer; });
}

// Drives `node` until the hostile peer hears its first query: its socket is
// up and listening from then on.
bool wait_for_first_query(asio::io_context& io, DrivenNode& node, RawMdnsPeer& hostile) {
    bool heard = false;
    return drive(io, {&node}, [&] { return heard; }, kWaitLimit, [&] {
        while (auto packet = hostile.receive(0ms)) heard = heard || is_query(*packet);
    });
}

Multiaddr fake_address(int i) {
    return *Multiaddr::from_string("/ip4/10.77.0.2/tcp/" + std::to_string(5000 + i));
}

TEST(MdnsHostile, ClaimedTtlIsCutToTheLongestWeBelieve) {
    auto link = LinkedNamespaces::create(test_tag());
    if (!link) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";
    auto hostile = RawMdnsPeer::open(link->second(), LinkedNamespaces::second_address);
    ASSERT_TRUE(hostile);

    const FakePeer forever{PeerId::random(), fake_address(0), 0xffffffff};
    bool found = false, expired = false;
    const bool joined = run_inside(link->first(), [&] {
        asio::io_context io;
        mdns::Config config;
        config.max_ttl = 2s;
        auto node = make_node(std::string("/ip4/") + LinkedNamespaces::first_address + "/tcp/4001", config);
        ASSERT_TRUE(node);
        ASSERT_TRUE(wait_for_first_query(io, *node, *hostile));
        ASSERT_TRUE(hostile->send(announce({forever})));
        found = drive(io, {node.get()}, [&] { return node->has_discovered(forever.id, forever.address); });
        // 136 years claimed; gone once the cut-down 2 s are over.
        expired = drive(io, {node.get()}, [&] { return node->has_expired(forever.id); });
        EXPECT_TRUE(node->behaviour->discovered_addresses(forever.id).empty());
    });
    ASSERT_TRUE(joined);
    EXPECT_TRUE(found);
    EXPECT_TRUE(expired);
}

TEST(MdnsHostile, FloodOfFakePeersMakesRoomForAFreshRealOne) {
    auto link = LinkedNamespaces::create(test_tag());
    if (!link) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";
    auto hostile = RawMdnsPeer::open(link->second(), LinkedNamespaces::second_address);
    ASSERT_TRUE(hostile);

    // TTLs all below the cut, the first the shortest: it is the one to go.
    std::vector<FakePeer> flood;
    for (int i = 0; i < 8; ++i) flood.push_back(FakePeer{PeerId::random(), fake_address(i), 100u + 10u * i});
    bool flooded = false, real_found = false;
    std::vector<mdns::PeerAddress> expired;
    const bool joined = run_inside(link->first(), [&] {
        asio::io_context io;
        const std::string here = std::string("/ip4/") + LinkedNamespaces::first_address;
        mdns::Config small_table;
        small_table.max_discovered = flood.size();
        auto node = make_node(here + "/tcp/4001", small_table);
        ASSERT_TRUE(node);
        ASSERT_TRUE(wait_for_first_query(io, *node, *hostile));
        ASSERT_TRUE(hostile->send(announce(flood)));
        flooded = drive(io, {node.get()}, [&] { return node->discovered.size() == flood.size(); });

        auto real = make_node(here + "/tcp/4002");
        ASSERT_TRUE(real);
        const auto real_address = *Multiaddr::from_string(here + "/tcp/4002");
        real_found = drive(io, {node.get(), real.get()}, [&] { return node->has_discovered(real->id, real_address); });
        expired = node->expired;
        EXPECT_EQ(node->behaviour->discovered_addresses(real->id), std::vector<Multiaddr>{real_address});
        EXPECT_EQ(node->behaviour->discovered_addresses(flood[1].id), std::vector<Multiaddr>{flood[1].address});
    });
    ASSERT_TRUE(joined);
    EXPECT_TRUE(flooded);
    EXPECT_TRUE(real_found);
    EXPECT_EQ(expired, (std::vector<mdns::PeerAddress>{{flood[0].id, flood[0].address}}));
}

TEST(MdnsHostile, QueryFloodGetsOneAnswerPerInterval) {
    auto link = LinkedNamespaces::create(test_tag());
    if (!link) GTEST_SKIP() << "network namespaces are not available (needs root and `ip netns`)";
    auto hostile = RawMdnsPeer::open(link->second(), LinkedNamespaces::second_address);
    ASSERT_TRUE(hostile);

    constexpr int kQueries = 200;
    constexpr auto kWindow = 1500ms;
    int answers_in_window = 0;
    bool later_query_answered = false;
    const bool joined = run_inside(link->first(), [&] {
        asio::io_context io;
        mdns::Config config;
        // Its own second query would come 60 s on: only ours are answered here.
        config.first_query_gap = 60s;
        auto node = make_node(std::string("/ip4/") + LinkedNamespaces::first_address + "/tcp/4001", config);
        ASSERT_TRUE(node);
        // Its first query is answered by itself; the flood starts after that answer.
        auto last_answer = std::chrono::steady_clock::now();
        auto count_answers = [&](int& count) {
            while (auto packet = hostile->receive(0ms)) {
                if (!is_answer_from(*packet, node->id)) continue;
                ++count;
                last_answer = std::chrono::steady_clock::now();
            }
        };
        int before = 0;
        ASSERT_TRUE(drive(io, {node.get()}, [&] { return before > 0; }, kWaitLimit, [&] { count_answers(before); }));

        const auto query = mdns::build_query(kService);
        const auto flood_start = std::chrono::steady_clock::now();
        for (int i = 0; i < kQueries; ++i) {
            ASSERT_TRUE(hostile->send(query));
            io.poll();
        }
        drive(io, {node.get()}, [] { return false; }, kWindow - (std::chrono::steady_clock::now() - flood_start),
              [&] { count_answers(answers_in_window); });

        // A query after a quiet interval is answered as ever.
        int late = 0;
        drive(io, {node.get()}, [&] { return std::chrono::steady_clock::now() - last_answer > 1200ms; }, kWaitLimit,
              [&] { count_answers(late); });
        ASSERT_TRUE(hostile->send(query));
        int after = 0;
        later_query_answered = drive(io, {node.get()}, [&] { return after > 0; }, kWaitLimit,
                                     [&] { count_answers(after); });
    });
    ASSERT_TRUE(joined);
    // 1 s between answers: in a 1.5 s window at most the one due a second
    // after the answer before the flood, and one more should the window stretch.
    EXPECT_LE(answers_in_window, 2) << "answers to " << kQueries << " queries";
    EXPECT_TRUE(later_query_answered);
}

}  // namespace
}  // namespace vorn::test
