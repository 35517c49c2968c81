// The DNS codec behind mDNS: messages survive a round trip, names are
// compressed and read back through pointers, and malformed packets are refused.
#include "p2p/protocols/mdns/dns_message.hpp"

#include <gtest/gtest.h>

#include "hex_helpers.hpp"

namespace {

using namespace p2p::mdns;
using test_hex::from_hex;

DnsMessage sample_response() {
    DnsMessage m;
    m.id = 0x1234;
    m.flags = dns_flag_response | dns_flag_authoritative;
    m.questions.push_back({"_p2p._udp.local", dns_type::ptr, dns_class_in});
    m.answers.push_back({"_p2p._udp.local", dns_type::ptr, dns_class_in, 360, PtrData{"peer1._p2p._udp.local"}});
    m.authorities.push_back({"local", dns_type::a, dns_class_in | 0x8000, 10, RawData{{10, 0, 0, 1}}});
    m.additionals.push_back(
        {"peer1._p2p._udp.local", dns_type::txt, dns_class_in, 360, TxtData{{"dnsaddr=/ip4/10.0.0.1/tcp/4001", ""}}});
    return m;
}

TEST(DnsMessage, RoundTripsEverySection) {
    const DnsMessage cases[] = {
        DnsMessage{},
        sample_response(),
        [] {
            DnsMessage m;
            m.questions.push_back({"", dns_type::any, 0x8001});  // root name, unicast-response bit kept
            m.answers.push_back({"Mixed.Case.Name", dns_type::srv, dns_class_in, 0xffffffff, RawData{}});
            return m;
        }(),
    };
    for (const auto& m : cases) {
        auto bytes = encode_dns_message(m);
        ASSERT_TRUE(bytes) << bytes.error().describe();
        auto back = decode_dns_message(*bytes);
        ASSERT_TRUE(back) << back.error().describe();
        EXPECT_EQ(*back, m);
    }
}

TEST(DnsMessage, CompressesRepeatedSuffixesAndReadsThemBack) {
    const auto m = sample_response();
    auto bytes = encode_dns_message(m);
    ASSERT_TRUE(bytes);
    // "_p2p._udp.local" is spelled out once; later names point back at it.
    const std::string text(bytes->begin(), bytes->end());
    EXPECT_EQ(text.find("_p2p"), text.rfind("_p2p"));
    EXPECT_EQ(text.find("peer1"), text.rfind("peer1"));

    // A hand-made packet whose answer name and PTR target are pointers.
    const auto packet = from_hex(
        "0000" "8400" "0001" "0001" "0000" "0000"
        "045f703270045f756470056c6f63616c00" "000c" "0001"  // question at offset 12
        "c00c" "000c" "0001" "00000168" "0008"              // answer name -> offset 12
        "0570656572" "31" "c00c");                          // "peer1" then -> offset 12
    auto decoded = decode_dns_message(packet);
    ASSERT_TRUE(decoded) << decoded.error().describe();
    ASSERT_EQ(decoded->answers.size(), 1u);
    EXPECT_EQ(decoded->answers[0].name, "_p2p._udp.local");
    EXPECT_EQ(std::get<PtrData>(decoded->answers[0].data).name, "peer1._p2p._udp.local");
}

TEST(DnsMessage, RefusesMalformedPackets) {
    const struct {
        const char* what;
        std::string hex;
    } cases[] = {
        {"header cut short", "00000000000100"},
        {"more questions than the packet holds", "0000000000ff000000000000"},
        {"more records than the packet holds", "00000000000000ff00000000" "00000100010000000000"},
        {"question name runs off the end", "000000000001000000000000" "05616263"},
        {"question without type and class", "000000000001000000000000" "00" "00"},
        {"pointer to itself", "000000000001000000000000" "c00c00010001"},
        {"pointer forwards", "000000000001000000000000" "c00e00010001" "00"},
        {"pointer into a later name",
         "000000000002000000000000" "01610000010001" "0162c01a00010001" "c01300010001"},
        {"pointer cut short", "000000000001000000000000" "c0"},
        {"reserved label type", "000000000001000000000000" "4000010001"},
        {"label holding a dot", "000000000001000000000000" "03612e6200" "00010001"},
        {"record data beyond the packet",
         "000000000000000100000000" "00" "0001" "0001" "00000000" "0010" "0a000001"},
        {"record header cut short", "000000000000000100000000" "00" "0001" "0001" "0000"},
        {"TXT string longer than its record",
         "000000000000000100000000" "00" "0010" "0001" "00000000" "0003" "05616263"},
        {"PTR length that does not match its name",
         "000000000000000100000000" "00" "000c" "0001" "00000000" "0004" "016100" "ff"},
        {"PTR name running past its record",
         "000000000000000100000000" "00" "000c" "0001" "00000000" "0002" "0161" "0000"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(decode_dns_message(from_hex(c.hex))) << c.what;
    }
}

TEST(DnsMessage, RefusesNamesOverTheWireLimits) {
    // 128 questions, each one label ahead of a pointer to the one before: every
    // pointer is legal, but the last name grows past 255 bytes.
    std::vector<std::uint8_t> packet = from_hex("000000000080000000000000");
    std::size_t previous = 0;
    for (int i = 0; i < 128; ++i) {
        const std::size_t here = packet.size();
        packet.insert(packet.end(), {0x01, 'a'});
        if (i == 0) packet.push_back(0x00);
        else packet.insert(packet.end(), {static_cast<std::uint8_t>(0xc0 | previous >> 8), static_cast<std::uint8_t>(previous)});
        packet.insert(packet.end(), {0x00, 0x01, 0x00, 0x01});
        previous = here;
    }
    EXPECT_FALSE(decode_dns_message(packet));
    packet[5] = 127;  // without the last question every name fits
    EXPECT_TRUE(decode_dns_message(packet));

    const struct {
        const char* what;
        std::string name;
    } encode_cases[] = {
        {"label of 64 bytes", std::string(64, 'a') + ".local"},
        {"name of 256 bytes", std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                  std::string(63, 'd')},
        {"empty label", "a..local"},
    };
    for (const auto& c : encode_cases) {
        DnsMessage m;
        m.questions.push_back({c.name, dns_type::ptr, dns_class_in});
        EXPECT_FALSE(encode_dns_message(m)) << c.what;
    }
    DnsMessage long_txt;
    long_txt.answers.push_back({"a.local", dns_type::txt, dns_class_in, 1, TxtData{{std::string(256, 'x')}}});
    EXPECT_FALSE(encode_dns_message(long_txt));

    // The longest legal name (253 characters, 255 bytes on the wire) passes.
    DnsMessage longest;
    longest.questions.push_back({std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                                     std::string(61, 'd'),
                                 dns_type::ptr, dns_class_in});
    auto bytes = encode_dns_message(longest);
    ASSERT_TRUE(bytes);
    auto back = decode_dns_message(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, longest);
}

// Questions whose names reach "a.local" through chains of pointers, each
// question pointing at the one before until the chain is `depth` pointers
// long; the rest point at its deepest link. Filled to a 9,000-byte packet.
std::vector<std::uint8_t> pointer_chain(std::size_t depth) {
    std::vector<std::uint8_t> packet = from_hex("000000000000000000000000" "0161056c6f63616c00" "00010001");
    std::vector<std::size_t> starts{12};
    while (packet.size() + 6 <= 9000) {
        const std::size_t target = starts[std::min(starts.size(), depth) - 1];
        starts.push_back(packet.size());
        packet.insert(packet.end(), {static_cast<std::uint8_t>(0xc0 | target >> 8), static_cast<std::uint8_t>(target),
                                     0x00, 0x01, 0x00, 0x01});
    }
    packet[4] = static_cast<std::uint8_t>(starts.size() >> 8);
    packet[5] = static_cast<std::uint8_t>(starts.size());
    return packet;
}

TEST(DnsMessage, FollowsPointerChainsOnlyAsFarAsANameNeeds) {
    // A name holds 127 labels at most: one pointer before each and one before
    // its end is as far as a compressor ever goes.
    const struct {
        std::size_t depth;
        bool decodes;
    } cases[] = {{1, true}, {128, true}, {129, false}, {100'000, false}};
    for (const auto& c : cases) {
        const auto packet = pointer_chain(c.depth);
        auto decoded = decode_dns_message(packet);
        ASSERT_EQ(static_cast<bool>(decoded), c.decodes) << c.depth;
        if (!decoded) continue;
        EXPECT_GT(decoded->questions.size(), 1400u);
        for (const auto& q : decoded->questions) ASSERT_EQ(q.name, "a.local") << c.depth;
    }
}

TEST(DnsMessage, RefusesMoreEntriesThanTheCap) {
    // Three questions and one answer, all well formed.
    DnsMessage m;
    for (int i = 0; i < 3; ++i) m.questions.push_back({"_p2p._udp.local", dns_type::ptr, dns_class_in});
    m.answers.push_back({"_p2p._udp.local", dns_type::ptr, dns_class_in, 120, PtrData{"x._p2p._udp.local"}});
    auto bytes = encode_dns_message(m);
    ASSERT_TRUE(bytes);
    EXPECT_TRUE(decode_dns_message(*bytes, 4));
    EXPECT_FALSE(decode_dns_message(*bytes, 3));
}

TEST(DnsMessage, ComparesNamesWithoutCase) {
    EXPECT_TRUE(dns_name_equal("_P2P._udp.LOCAL", "_p2p._UDP.local"));
    EXPECT_FALSE(dns_name_equal("_p2p._udp.local", "_p2p._udp.loca"));
}

}  // namespace
