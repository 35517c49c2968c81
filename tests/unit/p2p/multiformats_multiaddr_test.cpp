/*
 * Checks Multiaddr parsing and printing in text and binary form: each case must come back as the
 * same text and bytes, with equal values and hashes from both routes. Equivalent spellings print
 * in one canonical form. Bad text fails with an outer message quoting the input and an innermost
 * cause naming the fault, and truncated or malformed bytes are refused. The last test builds an
 * address from components, adds and pops a /p2p id, reads component values, and checks hashing and
 * formatting.
 */
#include "p2p/multiformats/multiaddr.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

#include "hex_helpers.hpp"

namespace {

using p2p::Component;
using p2p::Multiaddr;
using p2p::Protocol;
using test_hex::from_hex;
using test_hex::to_hex;

// The base58 text and the hex binary value of the same peer id must stay in step. Text round trips
// print the first, and the binary forms below embed the second.
constexpr const char* spec_peer = "12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq";
constexpr const char* spec_peer_value = "260024080112201ed1e8fae2c4a144b8be8fd4b47bf3d3b34b871c3cacf6010f0e42d474fce27e";

// Each case is parsed from text and from bytes. Both routes must print the same text, encode the
// same bytes, compare equal and hash alike, with the empty string standing for an empty address.
TEST(Multiaddr, TextAndBinaryRoundTripForEachProtocol) {
    const struct {
        std::string text;
        std::string hex;
    } cases[] = {
        {"/ip4/127.0.0.1", "047f000001"},
        {"/ip4/0.0.0.0/tcp/0", "0400000000060000"},
        {"/ip4/255.255.255.255/tcp/65535", "04ffffffff06ffff"},
        {"/ip4/1.2.3.4/udp/4001/quic-v1", "0401020304" "91020fa1" "cd03"},
        {"/ip6/::1/tcp/4001", "2900000000000000000000000000000001" "060fa1"},
        {"/ip6/2001:db8::ff00:42:8329/udp/53", "2920010db8000000000000ff0000428329" "91020035"},
        {"/dns/example.com/tcp/443/wss", "350b6578616d706c652e636f6d" "0601bb" "de03"},
        {"/dns4/localhost/tcp/80/ws", "36096c6f63616c686f7374" "060050" "dd03"},
        {"/dns6/host.example/tcp/1", "370c686f73742e6578616d706c65" "060001"},
        {"/dnsaddr/bootstrap.libp2p.io", "3813626f6f7473747261702e6c69627032702e696f"},
        {std::string("/p2p/") + spec_peer, std::string("a503") + spec_peer_value},
        {std::string("/ip4/10.0.0.1/tcp/9000/p2p/") + spec_peer + "/p2p-circuit",
         std::string("040a000001" "062328" "a503") + spec_peer_value + "a202"},
        {"/ip4/1.2.3.4/udp/443/quic/tls", "0401020304" "910201bb" "cc03" "c003"},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto from_text = Multiaddr::from_string(c.text);
        ASSERT_TRUE(from_text.ok()) << from_text.error().describe();
        EXPECT_EQ(from_text->to_string(), c.text);
        EXPECT_EQ(to_hex(from_text->to_bytes()), c.hex);

        auto from_binary = Multiaddr::from_bytes(from_hex(c.hex));
        ASSERT_TRUE(from_binary.ok()) << from_binary.error().describe();
        EXPECT_EQ(*from_binary, *from_text);
        // Equal values must hash alike for Multiaddr to work as an unordered_set key, as it is
        // used in the last test.
        EXPECT_EQ(std::hash<Multiaddr>{}(*from_binary), std::hash<Multiaddr>{}(*from_text));
    }
}

// Accepted variants are rewritten on output. A trailing slash is dropped, "/" alone is the empty
// address, and ip6 is compressed and lower-cased. /ipfs prints as /p2p, and a port's leading zero
// goes.
TEST(Multiaddr, AcceptsEquivalentSpellings) {
    const struct {
        const char* text;
        const char* canonical;
    } cases[] = {
        {"/ip4/1.2.3.4/tcp/80/", "/ip4/1.2.3.4/tcp/80"},
        {"/", ""},
        {"/ip6/0:0:0:0:0:0:0:1", "/ip6/::1"},
        {"/ip6/2001:DB8::1", "/ip6/2001:db8::1"},
        {"/ipfs/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq", "/p2p/12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq"},
        {"/tcp/080", "/tcp/80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto addr = Multiaddr::from_string(c.text);
        ASSERT_TRUE(addr.ok()) << addr.error().describe();
        EXPECT_EQ(addr->to_string(), c.canonical);
    }
}

// Errors are chained: the outer message quotes the whole input, and root_cause() reaches the
// innermost error that names the fault.
TEST(Multiaddr, RefusesBadTextSayingWhatIsWrong) {
    const struct {
        const char* text;
        const char* reason;  // the innermost cause
    } cases[] = {
        {"/ip4/256.0.0.1", "invalid ip4 address \"256.0.0.1\""},
        {"/ip4/1.2.3", "invalid ip4 address \"1.2.3\""},
        {"/ip4/1.2.3.4.5", "invalid ip4 address \"1.2.3.4.5\""},
        {"/ip4/1.2.3.-4", "invalid ip4 address \"1.2.3.-4\""},
        {"/ip4/1..3.4", "invalid ip4 address \"1..3.4\""},
        {"/ip6/1:2:3", "invalid ip6 address \"1:2:3\""},
        {"/ip6/1.2.3.4", "invalid ip6 address \"1.2.3.4\""},
        {"/tcp/70000", "invalid port \"70000\""},
        {"/tcp/-1", "invalid port \"-1\""},
        {"/udp/12ab", "invalid port \"12ab\""},
        {"/tcp/", "missing value for /tcp"},
        {"/tcp", "missing value for /tcp"},
        {"/ip4/1.2.3.4/tcp", "missing value for /tcp"},
        {"/ip4", "missing value for /ip4"},
        {"/quux/1", "unknown protocol \"quux\""},
        {"/ip4/1.2.3.4//tcp/1", "empty protocol name"},
        {"ip4/1.2.3.4", "must begin with '/'"},
        {"/p2p/notapeerid0", "invalid base58 character at position 10"},
        {"/p2p/QmYyQSo1c1Ym7orWxLYvCrM2Emx", "multihash digest length 106 does not match the 18 bytes present"},
        {"/dns/\xff\xfe", "host name is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = Multiaddr::from_string(c.text);
        ASSERT_FALSE(r.ok());
        // Every failure has the same outer message, so only the root cause tells the cases apart.
        EXPECT_EQ(r.error().message(), std::string("invalid multiaddr \"") + c.text + "\"");
        EXPECT_EQ(r.error().root_cause().message(), c.reason) << r.error().describe();
    }
}

// Each byte string must be refused as a whole. A valid prefix does not give a partial address, as
// the last case shows.
TEST(Multiaddr, RefusesTruncatedAndGarbageBinary) {
    const char* cases[] = {
        "04",                  // ip4 without its address
        "047f0000",            // ip4 one byte short
        "06",                  // tcp without a port
        "0601",                // tcp one byte short
        "29000000",            // ip6 short
        "0b",                  // unknown code
        "80",                  // truncated varint code
        "8000",                // non-minimal code
        "35",                  // dns without length
        "3505616263",          // dns length past the end
        "3500",                // empty host name
        "35032f6162",          // host name with '/'
        "3502fffe",            // host name not UTF-8
        "a503",                // p2p without length
        "a50300",              // p2p with an empty multihash
        "a50305000401",        // p2p value length past the end
        "a503050004010203",    // p2p multihash shorter than it claims
        "a503041100",          // p2p multihash of an unsupported code
        "a5030a00ffffffffffffffff7f",  // huge claimed length inside
        "36ffffffffffffffff7f",        // huge claimed value length
        "047f000001ff",        // valid prefix, garbage after
    };
    for (const char* hex : cases) {
        SCOPED_TRACE(hex);
        EXPECT_FALSE(Multiaddr::from_bytes(from_hex(hex)).ok());
    }
}

TEST(Multiaddr, BuildsAndTakesApartComponents) {
    const auto peer = *p2p::PeerId::from_base58(spec_peer);
    Multiaddr addr;
    addr.push(Component::ip4({192, 168, 1, 7}));
    addr.push(Component::tcp(4001));
    EXPECT_EQ(addr.to_string(), "/ip4/192.168.1.7/tcp/4001");
    // Without a /p2p component, peer_id() is empty.
    EXPECT_FALSE(addr.peer_id().has_value());

    // with_p2p returns a new address with /p2p appended and leaves addr without it, as the
    // two-element set below shows.
    auto with_peer = addr.with_p2p(peer);
    ASSERT_TRUE(with_peer.ok());
    EXPECT_EQ(with_peer->to_string(), std::string("/ip4/192.168.1.7/tcp/4001/p2p/") + spec_peer);
    EXPECT_EQ(with_peer->peer_id(), peer);
    // Adding the same id again changes nothing; another peer's id is refused.
    EXPECT_EQ(*with_peer->with_p2p(peer), *with_peer);
    EXPECT_FALSE(with_peer->with_p2p(p2p::PeerId::random()).ok());

    std::vector<Protocol> protocols;
    // Iterating the address yields its components in order.
    for (const auto& c : *with_peer) protocols.push_back(c.protocol);
    EXPECT_EQ(protocols, (std::vector<Protocol>{Protocol::ip4, Protocol::tcp, Protocol::p2p}));
    EXPECT_EQ(with_peer->components()[0].ip4_address(), (std::array<std::uint8_t, 4>{192, 168, 1, 7}));
    EXPECT_EQ(with_peer->components()[1].port(), 4001);
    // port() is empty for a component that carries no port, such as ip4.
    EXPECT_EQ(with_peer->components()[0].port(), std::nullopt);

    Multiaddr popped = *with_peer;
    // pop() removes and returns the last component, leaving the address as it was before with_p2p.
    // On an empty address it returns nullopt.
    auto last = popped.pop();
    ASSERT_TRUE(last.has_value());
    EXPECT_EQ(last->peer_id(), peer);
    EXPECT_EQ(popped, addr);
    EXPECT_EQ(Multiaddr{}.pop(), std::nullopt);

    // Component::dns checks that its protocol is a dns kind and that its name has no '/', and it
    // reports failure through its result.
    auto dns = Component::dns(Protocol::dns4, "example.org");
    ASSERT_TRUE(dns.ok());
    EXPECT_EQ(dns->dns_name(), "example.org");
    // with() returns the extended address, so components chain from an empty one.
    EXPECT_EQ(Multiaddr{}.with(*dns).with(Component::udp(53)).to_string(), "/dns4/example.org/udp/53");
    EXPECT_FALSE(Component::dns(Protocol::tcp, "example.org").ok());
    EXPECT_FALSE(Component::dns(Protocol::dns, "a/b").ok());

    // addr is given twice and collapses to one entry, so hash and equality agree for equal values.
    std::unordered_set<Multiaddr> set{addr, *with_peer, addr};
    EXPECT_EQ(set.size(), 2u);
    // The fmt formatter prints the same text as to_string().
    EXPECT_EQ(fmt::format("{}", addr), addr.to_string());
}

}  // namespace
