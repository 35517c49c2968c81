// The query schedule, the table of discovered pairs and the netlink parser.
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <cstring>

#include "p2p/protocols/mdns/address_events.hpp"
#include "p2p/protocols/mdns/discovered_peers.hpp"
#include "p2p/protocols/mdns/query_schedule.hpp"
#include "tests/support/netlink_message.hpp"

namespace {

using namespace p2p::mdns;
using namespace std::chrono_literals;
using p2p::Multiaddr;
using p2p::PeerId;

TEST(MdnsQuerySchedule, GapStartsAtOneSecondAndDoublesUpToTheInterval) {
    QuerySchedule schedule(1s, 300s + 42ms);
    std::vector<std::chrono::milliseconds> gaps;
    for (int i = 0; i < 12; ++i) gaps.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(schedule.next_gap()));
    const std::vector<std::chrono::milliseconds> expected{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s,
                                                          300042ms, 300042ms, 300042ms};
    EXPECT_EQ(gaps, expected);
}

TEST(MdnsDiscoveredPeers, AddsRefreshesExpiresAndStaysBounded) {
    using Clock = DiscoveredPeers::Clock;
    const auto t0 = Clock::now();
    const auto a = PeerId::random();
    const auto b = PeerId::random();
    const auto x = *Multiaddr::from_string("/ip4/10.0.0.1/tcp/1");
    const auto y = *Multiaddr::from_string("/ip4/10.0.0.2/tcp/2");

    DiscoveredPeers table(3);
    EXPECT_TRUE(table.insert(a, x, t0 + 10s).added);
    EXPECT_TRUE(table.insert(a, y, t0 + 20s).added);
    EXPECT_TRUE(table.insert(b, x, t0 + 5s).added);
    // Heard again: the later time wins, an earlier one does not shorten it;
    // a full table evicts nothing for a pair it knows.
    for (const auto later : {t0 + 30s, t0 + 1s}) {
        const auto refreshed = table.insert(a, x, later);
        EXPECT_FALSE(refreshed.added);
        EXPECT_FALSE(refreshed.evicted);
    }
    EXPECT_EQ(table.addresses_of(a), (std::vector<Multiaddr>{x, y}));
    EXPECT_EQ(table.next_expiry(), t0 + 5s);

    EXPECT_TRUE(table.take_expired(t0 + 4s).empty());
    EXPECT_EQ(table.take_expired(t0 + 25s), (std::vector<PeerAddress>{{a, y}, {b, x}}));
    EXPECT_EQ(table.addresses_of(a), std::vector<Multiaddr>{x});
    EXPECT_TRUE(table.addresses_of(b).empty());

    EXPECT_TRUE(table.remove(a, x));
    EXPECT_FALSE(table.remove(a, x));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_FALSE(table.next_expiry());
}

// A link flooded with made-up peers fills the table; a fresh pair still gets
// in, and what makes room is the pair that would have expired first.
TEST(MdnsDiscoveredPeers, FullTableEvictsTheEarliestExpiryForAFreshPair) {
    using Clock = DiscoveredPeers::Clock;
    const auto t0 = Clock::now();
    const auto address = *Multiaddr::from_string("/ip4/10.0.0.1/tcp/1");
    std::vector<PeerId> fake;
    for (int i = 0; i < 4; ++i) fake.push_back(PeerId::random());
    const auto real = PeerId::random();
    const auto late = PeerId::random();

    DiscoveredPeers table(4);
    const std::chrono::seconds flood_ttls[] = {50s, 20s, 20s, 90s};
    for (std::size_t i = 0; i < fake.size(); ++i) EXPECT_TRUE(table.insert(fake[i], address, t0 + flood_ttls[i]).added);

    const struct {
        const char* what;
        PeerId peer;
        Clock::time_point expires;
        PeerId evicted;
    } steps[] = {
        // Among equal expiries the older pair goes first.
        {"a real peer", real, t0 + 360s, fake[1]},
        {"the next tie", late, t0 + 360s, fake[2]},
        // A fresh pair gets in even when it would expire before every other.
        {"a short-lived peer", PeerId::random(), t0 + 1s, fake[0]},
    };
    for (const auto& step : steps) {
        const auto inserted = table.insert(step.peer, address, step.expires);
        EXPECT_TRUE(inserted.added) << step.what;
        ASSERT_TRUE(inserted.evicted) << step.what;
        EXPECT_EQ(*inserted.evicted, (PeerAddress{step.evicted, address})) << step.what;
        EXPECT_TRUE(table.addresses_of(step.evicted).empty()) << step.what;
        EXPECT_EQ(table.size(), 4u) << step.what;
    }
    EXPECT_EQ(table.addresses_of(real), std::vector<Multiaddr>{address});
    EXPECT_EQ(table.next_expiry(), t0 + 1s);
    // A refresh moves a pair back in the line: the short-lived one now outlives the flood.
    EXPECT_EQ(table.insert(steps[2].peer, address, t0 + 400s).evicted, std::nullopt);
    EXPECT_EQ(table.insert(PeerId::random(), address, t0 + 400s).evicted, (PeerAddress{fake[3], address}));
}

using vorn_test::address_message;

TEST(MdnsAddressEvents, ReadsIpv4AddressMessagesAndSkipsTheRest) {
    std::vector<std::uint8_t> datagram;
    auto append = [&](std::vector<std::uint8_t> m) { datagram.insert(datagram.end(), m.begin(), m.end()); };
    append(address_message(RTM_NEWADDR, AF_INET, 2, {{IFA_ADDRESS, {10, 0, 0, 1}}}));
    // Point-to-point: IFA_LOCAL is ours, IFA_ADDRESS the far end.
    append(address_message(RTM_NEWADDR, AF_INET, 3, {{IFA_ADDRESS, {10, 9, 9, 9}}, {IFA_LOCAL, {10, 0, 0, 2}}}));
    append(address_message(RTM_NEWADDR, AF_INET6, 2, {{IFA_ADDRESS, std::vector<std::uint8_t>(16, 1)}}));
    append(address_message(RTM_NEWLINK, AF_INET, 2, {{IFA_ADDRESS, {10, 0, 0, 5}}}));
    append(address_message(RTM_DELADDR, AF_INET, 1, {{IFA_LOCAL, {127, 0, 0, 1}}}));
    append(address_message(RTM_NEWADDR, AF_INET, 4, {{IFA_LABEL, {'e', 't', 'h', 0}}}));  // no address

    const auto events = parse_address_messages(datagram);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0], (AddressEvent{AddressEvent::Kind::added, 2, {10, 0, 0, 1}}));
    EXPECT_EQ(events[1], (AddressEvent{AddressEvent::Kind::added, 3, {10, 0, 0, 2}}));
    EXPECT_EQ(events[2], (AddressEvent{AddressEvent::Kind::removed, 1, {127, 0, 0, 1}}));
    EXPECT_TRUE(events[2].is_loopback());
    EXPECT_FALSE(events[0].is_loopback());

    // Cut anywhere, the datagram yields only the messages that are whole.
    for (std::size_t cut = 0; cut < datagram.size(); ++cut) {
        const auto partial = parse_address_messages(std::span(datagram).first(cut));
        EXPECT_LE(partial.size(), events.size());
    }
    // A dump ends at NLMSG_DONE.
    std::vector<std::uint8_t> done(NLMSG_HDRLEN);
    nlmsghdr header{};
    header.nlmsg_type = NLMSG_DONE;
    header.nlmsg_len = NLMSG_HDRLEN;
    std::memcpy(done.data(), &header, sizeof header);
    done.insert(done.end(), datagram.begin(), datagram.end());
    EXPECT_TRUE(parse_address_messages(done).empty());
}

TEST(MdnsAddressEvents, WatchSocketOpens) {
    auto fd = open_address_watch();
    ASSERT_TRUE(fd) << fd.error().describe();
    EXPECT_GE(fd->get(), 0);
    EXPECT_TRUE(request_address_dump(fd->get()));
}

}  // namespace
