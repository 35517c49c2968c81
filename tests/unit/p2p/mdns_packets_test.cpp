// The libp2p mDNS exchange: our query and answers as others read them, and what
// we take from others' answers.
#include "p2p/protocols/mdns/mdns_packets.hpp"

#include <gtest/gtest.h>

namespace {

using namespace p2p::mdns;
using p2p::Multiaddr;
using p2p::PeerId;
using namespace std::chrono_literals;

// Every build and read call below is given this service name, and the PTR answers and TXT owner
// names in the tests sit under it.
constexpr std::string_view service = "_p2p._udp.local";

// The parse result is dereferenced without a check, so each text passed here must be a valid
// multiaddress.
Multiaddr addr(std::string_view text) { return *Multiaddr::from_string(text); }

// A failed decode is recorded as a non-fatal failure and an empty DnsMessage is returned, so the
// test goes on and its later size assertions fail.
DnsMessage decode(const std::vector<std::uint8_t>& bytes) {
    auto m = decode_dns_message(bytes);
    EXPECT_TRUE(m);
    return m ? *m : DnsMessage{};
}

// TXT records made here always carry TTL 120. The announcement's TTL comes from the PTR answer
// instead, which is why the zero-TTL answer below reads as 0s.
DnsRecord txt(std::string name, std::vector<std::string> strings) {
    return DnsRecord{std::move(name), dns_type::txt, dns_class_in, 120, TxtData{std::move(strings)}};
}

// Builds a response with one PTR answer from the service to "abc._p2p._udp.local", the owner name
// the tests give their TXT records. The ttl argument sets only that answer's TTL.
DnsMessage answer_with(std::vector<DnsRecord> additionals, std::uint32_t ttl = 120) {
    DnsMessage m;
    // Without the response flag the message counts as a query, and read_announcements returns
    // nothing, as the flags = 0 case below shows.
    m.flags = dns_flag_response;
    m.answers.push_back({std::string(service), dns_type::ptr, dns_class_in, ttl, PtrData{"abc._p2p._udp.local"}});
    m.additionals = std::move(additionals);
    return m;
}

TEST(MdnsPackets, QueryAsksForTheServicePointers) {
    // The query is checked after a round trip through its wire form, not as built.
    const auto query = decode(build_query(service));
    EXPECT_FALSE(query.is_response());
    ASSERT_EQ(query.questions.size(), 1u);
    EXPECT_EQ(query.questions[0], (DnsQuestion{std::string(service), dns_type::ptr, dns_class_in}));
    EXPECT_TRUE(is_service_query(query, service));

    DnsMessage other;
    other.questions.push_back({"_http._tcp.local", dns_type::ptr, dns_class_in});
    DnsMessage any_type;
    // An upper-case service name, type any and a class with bit 0x8000 set still match. So the
    // comparison ignores letter case and accepts ANY and that class bit.
    any_type.questions.push_back({"_P2P._UDP.local", dns_type::any, dns_class_in | 0x8000});
    // This has the same question as the real query but is flagged as a response, so it is not
    // counted as a query.
    DnsMessage a_response = query;
    a_response.flags = dns_flag_response;
    EXPECT_FALSE(is_service_query(other, service));
    EXPECT_TRUE(is_service_query(any_type, service));
    EXPECT_FALSE(is_service_query(a_response, service));
}

TEST(MdnsPackets, AnswerCarriesOneTxtRecordPerAddressWithOurId) {
    const auto peer = PeerId::random();
    const std::vector<Multiaddr> addresses{addr("/ip4/10.0.0.1/tcp/4001"), addr("/ip4/10.0.0.2/tcp/4001")};
    const std::string name = random_peer_name();
    // A 9000-byte limit leaves room for both TXT records, so exactly one packet comes back, and
    // 360s becomes the PTR answer's TTL.
    const auto packets = build_responses(service, peer, name, addresses, 360s, 9000);
    ASSERT_EQ(packets.size(), 1u);
    const auto m = decode(packets[0]);

    EXPECT_TRUE(m.is_response());
    ASSERT_EQ(m.answers.size(), 1u);
    EXPECT_EQ(m.answers[0].ttl, 360u);
    // The PTR answer points at the random label joined to the service, and that same name owns the
    // TXT records in the additional section.
    EXPECT_EQ(std::get<PtrData>(m.answers[0].data).name, name + "._p2p._udp.local");
    ASSERT_EQ(m.additionals.size(), 2u);
    EXPECT_EQ(m.additionals[0].name, name + "._p2p._udp.local");
    // There is one TXT record per address, in address order. Each holds a single "dnsaddr=" string
    // with "/p2p/" and our base58 id appended.
    EXPECT_EQ(std::get<TxtData>(m.additionals[1].data).strings,
              std::vector<std::string>{"dnsaddr=/ip4/10.0.0.2/tcp/4001/p2p/" + peer.to_base58()});

    // Reading our own packet back gives one announcement with our id, the addresses without the
    // /p2p suffix, and the answer TTL. Here 32 is the per-peer address cap.
    const auto read = read_announcements(m, service, 32);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].peer, peer);
    EXPECT_EQ(read[0].addresses, addresses);
    EXPECT_EQ(read[0].ttl, 360s);
}

TEST(MdnsPackets, PeerNamesAreRandomLabels) {
    const auto a = random_peer_name();
    const auto b = random_peer_name();
    EXPECT_NE(a, b);
    for (const auto& n : {a, b}) {
        // A length of 32 to 63 characters with no dot keeps the name a single DNS label in front
        // of the service.
        EXPECT_GE(n.size(), 32u);
        EXPECT_LE(n.size(), 63u);
        EXPECT_EQ(n.find('.'), std::string::npos);
    }
}

TEST(MdnsPackets, ManyAddressesAreSplitOverPacketsThatFit) {
    const auto peer = PeerId::random();
    std::vector<Multiaddr> addresses;
    for (int i = 0; i < 40; ++i) addresses.push_back(addr("/ip4/10.0.0." + std::to_string(i) + "/tcp/4001"));
    // Forty TXT records exceed 512 bytes, so the responses are spread over several packets, each
    // readable on its own.
    const auto packets = build_responses(service, peer, random_peer_name(), addresses, 360s, 512);
    ASSERT_GT(packets.size(), 1u);
    std::vector<Multiaddr> seen;
    for (const auto& p : packets) {
        EXPECT_LE(p.size(), 512u);
        for (const auto& a : read_announcements(decode(p), service, 64)) seen.insert(seen.end(), a.addresses.begin(), a.addresses.end());
    }
    // Joining each packet's addresses gives back all forty in their original order, so no address
    // is lost or repeated across packets.
    EXPECT_EQ(seen, addresses);

    // An address whose record can never fit is left out, the others still go.
    const std::vector<Multiaddr> one{addr("/ip4/10.0.0.1/tcp/1")};
    // At 60 bytes not even one record fits, and no packet is built for an answer with no address.
    EXPECT_TRUE(build_responses(service, peer, random_peer_name(), one, 360s, 60).empty());
}

TEST(MdnsPackets, ReadingKeepsOnlyWellFormedEntriesOfOnePeer) {
    const auto peer = PeerId::random();
    const auto other = PeerId::random();
    const std::string id = "/p2p/" + peer.to_base58();
    const std::string name = "abc._p2p._udp.local";

    // Of these eight TXT records only the first yields addresses. The trailing comments give the
    // reason each other one is skipped, and the repeat of an address already read adds nothing.
    const auto read = read_announcements(
        answer_with({
            txt(name, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + id, "dnsaddr=/ip4/10.0.0.2/tcp/2" + id}),
            txt(name, {"dnsaddr=/ip4/10.0.0.3/tcp/3/p2p/" + other.to_base58()}),  // another peer under the name
            txt(name, {"dnsaddr=/ip4/10.0.0.4/tcp/4"}),                          // no id
            txt(name, {"dnsaddr=/ip4/999.0.0.1/tcp/5" + id}),                     // not a multiaddress
            txt(name, {"dnsaddr=" + id}),                                         // only an id
            txt(name, {"other=/ip4/10.0.0.6/tcp/6" + id}),                        // not a dnsaddr entry
            txt("xyz._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.7/tcp/7" + id}),     // another name
            txt(name, {"dnsaddr=/ip4/10.0.0.1/tcp/1" + id}),                      // repeated
        }),
        service, 32);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].peer, peer);
    EXPECT_EQ(read[0].addresses, (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/10.0.0.2/tcp/2")}));

    // Limits, goodbyes and answers that are not ours to read.
    std::vector<std::string> many;
    for (int i = 0; i < 10; ++i) many.push_back("dnsaddr=/ip4/10.0.0.1/tcp/" + std::to_string(i + 1) + id);
    // Ten well-formed entries read with a cap of 4 keep only 4 addresses.
    EXPECT_EQ(read_announcements(answer_with({txt(name, many)}), service, 4).at(0).addresses.size(), 4u);
    // A zero answer TTL is still read, giving ttl 0s, so a goodbye reaches the caller rather than
    // being dropped.
    EXPECT_EQ(read_announcements(answer_with({txt(name, many)}, 0), service, 4).at(0).ttl, 0s);

    auto query = answer_with({txt(name, many)});
    query.flags = 0;
    // Setting flags = 0 turns the message into a query, and queries are never read for
    // announcements.
    EXPECT_TRUE(read_announcements(query, service, 32).empty());
    auto wrong_service = answer_with({txt(name, many)});
    wrong_service.answers[0].name = "_ipfs._udp.local";
    // The PTR answer's owner name is another service, so its target is not followed.
    EXPECT_TRUE(read_announcements(wrong_service, service, 32).empty());
    auto outside_service = answer_with({txt("abc._other.local", many)});
    std::get<PtrData>(outside_service.answers[0].data).name = "abc._other.local";
    // The PTR target lies outside the service, so its TXT records are ignored even though they are
    // well formed.
    EXPECT_TRUE(read_announcements(outside_service, service, 32).empty());
    // TXT records in the answer section count too.
    auto in_answers = answer_with({});
    in_answers.answers.push_back(txt(name, {"dnsaddr=/ip4/10.0.0.9/tcp/9" + id}));
    EXPECT_EQ(read_announcements(in_answers, service, 32).at(0).addresses.size(), 1u);
}

// A packet that names one peer in hundreds of answers is read once: one
// announcement, with the first answer's TTL and the addresses of all its records.
TEST(MdnsPackets, PeerNameAnsweredManyTimesIsReadOnce) {
    const auto peer = PeerId::random();
    const std::string id = "/p2p/" + peer.to_base58();
    std::vector<DnsRecord> records;
    for (int i = 0; i < 3; ++i) records.push_back(txt("abc._p2p._udp.local", {"dnsaddr=/ip4/10.0.0.1/tcp/" + std::to_string(i + 1) + id}));
    auto m = answer_with(records, 300);
    // This adds four hundred more PTR answers to the same name, with TTLs 0 to 399. None of them
    // changes the TTL of 300 taken from the first answer.
    for (int i = 0; i < 400; ++i) {
        m.answers.push_back({std::string(service), dns_type::ptr, dns_class_in, static_cast<std::uint32_t>(i),
                             PtrData{"abc._p2p._udp.local"}});
    }
    auto bytes = encode_dns_message(m);
    ASSERT_TRUE(bytes);
    // Even with the repeated answers, the encoded message stays within 9000 bytes, the size used
    // for responses above.
    EXPECT_LE(bytes->size(), 9000u);
    const auto read = read_announcements(decode(*bytes), service, 32);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].peer, peer);
    EXPECT_EQ(read[0].ttl, 300s);
    EXPECT_EQ(read[0].addresses, (std::vector<Multiaddr>{addr("/ip4/10.0.0.1/tcp/1"), addr("/ip4/10.0.0.1/tcp/2"),
                                                         addr("/ip4/10.0.0.1/tcp/3")}));
}

}  // namespace
