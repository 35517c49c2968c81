/*
 * Checks the identify message codec and the framing it reads with. encode_info and decode_info
 * round-trip an Info, including empty lists and an empty observed address. decode_info drops
 * addresses that do not parse but refuses a message with no valid key or bytes that are not
 * protobuf. decode_push_info yields fields that may be absent, which apply_push lays over a known
 * Info. Where a test needs fields encode_info would not write, it builds the message with the
 * generated protobuf type and serializes it itself.
 */
#include "p2p/protocols/identify/info.hpp"

#include <gtest/gtest.h>

#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "proto/identify.pb.h"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

using p2p::identify::Info;

p2p::Multiaddr addr(std::string_view text) { return *p2p::Multiaddr::from_string(text); }

// A new key on each call, so two sample infos differ in their key.
Info sample_info() {
    auto key = p2p::Ed25519Keypair::generate().public_key();
    return Info{key,
                "/test/id/1.0.0",
                "libp2p-cpp20/0.1.1",
                {addr("/ip4/127.0.0.1/tcp/4001"), addr("/ip4/10.0.0.2/tcp/4002")},
                {"/ipfs/id/1.0.0", "/test/kad/1.0.0"},
                addr("/ip4/192.168.1.9/tcp/50000")};
}

// Sizes the buffer by ByteSizeLong and serializes into it, giving the byte form decode_info takes.
std::vector<std::uint8_t> serialize(const p2p::pb::identify::Identify& m) {
    std::vector<std::uint8_t> out(m.ByteSizeLong());
    m.SerializeToArray(out.data(), static_cast<int>(out.size()));
    return out;
}

TEST(IdentifyInfo, RoundTripsEveryField) {
    Info info = sample_info();
    auto decoded = p2p::identify::decode_info(p2p::identify::encode_info(info));
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(*decoded, info);

    // Second round: an empty observed address and empty lists must decode as empty, not fail.
    info.observed_addr = p2p::Multiaddr();
    info.listen_addrs.clear();
    info.protocols.clear();
    decoded = p2p::identify::decode_info(p2p::identify::encode_info(info));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, info);
}

TEST(IdentifyInfo, SkipsAddressesThatDoNotParseAndKeepsTheRest) {
    Info info = sample_info();
    auto m = p2p::pb::identify::Identify();
    // Starts from a valid encoding, then adds fields through protobuf that encode_info would not
    // produce.
    ASSERT_TRUE(m.ParseFromString(std::string(
        reinterpret_cast<const char*>(p2p::identify::encode_info(info).data()), p2p::identify::encode_info(info).size())));
    m.add_listenaddrs(std::string("\xFF\xFF\xFF\x0F\x01", 5));  // a protocol code nobody knows
    m.set_observedaddr(std::string("\x04\x01", 2));            // ip4 cut short
    // An extra field the decoder must accept without it touching the result.
    m.set_signedpeerrecord("ignored");
    auto decoded = p2p::identify::decode_info(serialize(m));
    ASSERT_TRUE(decoded) << decoded.error().describe();
    EXPECT_EQ(decoded->listen_addrs, info.listen_addrs);
    // An observed address that does not parse decodes as empty instead of failing the whole
    // message.
    EXPECT_TRUE(decoded->observed_addr.empty());
}

TEST(IdentifyInfo, RefusesAMessageWithoutAValidKeyOrThatIsNotProtobuf) {
    // No public key field at all.
    p2p::pb::identify::Identify no_key;
    no_key.set_agentversion("x");
    EXPECT_FALSE(p2p::identify::decode_info(serialize(no_key)));

    p2p::pb::identify::Identify bad_key;
    // Key bytes are present but do not form a valid key. Both decoders refuse them.
    bad_key.set_publickey("\x08\x01\x12\x02zz");
    EXPECT_FALSE(p2p::identify::decode_info(serialize(bad_key)));
    EXPECT_FALSE(p2p::identify::decode_push_info(serialize(bad_key)));

    const std::uint8_t garbage[] = {0x0A, 0xFF, 0xFF};  // field 1 announcing far more than follows
    EXPECT_FALSE(p2p::identify::decode_info(garbage));
    EXPECT_FALSE(p2p::identify::decode_push_info(garbage));
}

TEST(IdentifyInfo, PushReplacesOnlyTheFieldsItCarries) {
    Info base = sample_info();
    p2p::pb::identify::Identify m;
    // The push carries only an agent version and one listen address.
    m.set_agentversion("other/2.0.0");
    auto bytes = addr("/ip4/1.2.3.4/tcp/1").to_bytes();
    m.add_listenaddrs(bytes.data(), bytes.size());
    auto push = p2p::identify::decode_push_info(serialize(m));
    ASSERT_TRUE(push);
    // Absent fields come back as empty optionals, and apply_push leaves the base's values for
    // them.
    EXPECT_FALSE(push->public_key);
    EXPECT_FALSE(push->protocols);

    Info applied = p2p::identify::apply_push(base, std::move(*push));
    EXPECT_EQ(applied.agent_version, "other/2.0.0");
    EXPECT_EQ(applied.listen_addrs, std::vector<p2p::Multiaddr>{addr("/ip4/1.2.3.4/tcp/1")});
    EXPECT_EQ(applied.protocol_version, base.protocol_version);
    EXPECT_EQ(applied.protocols, base.protocols);
    EXPECT_EQ(applied.public_key, base.public_key);
    EXPECT_EQ(applied.observed_addr, base.observed_addr);
}

// Identify frames its messages with the shared length-prefixed codec.
TEST(IdentifyFraming, ReadsOneMessageWithinTheLimitAndRefusesTheRest) {
    boost::asio::io_context io;
    std::vector<std::uint8_t> body(300, 0xAB);
    std::vector<std::uint8_t> framed;
    p2p::append_length_prefixed(framed, body);
    // 300 is above 127, so its varint takes two bytes: 300 + 2 = 302.
    ASSERT_EQ(framed.size(), 302u);  // two-byte varint

    struct Case {
        std::string name;
        std::vector<std::uint8_t> input;
        std::size_t limit;
        bool ok;
    };
    // One byte past the frame, which a single read must leave in the stream.
    auto trailing = framed;
    trailing.push_back(0x01);
    // Drops the last body byte, so the prefix promises more than follows.
    std::vector<std::uint8_t> cut(framed.begin(), framed.end() - 1);
    // With limit 300 the 300-byte body passes. With 299 the same frame is refused.
    const Case cases[] = {
        {"exact", framed, 300, true},
        {"trailing bytes stay unread", trailing, 300, true},
        {"over the limit", framed, 299, false},
        {"cut short", cut, 4096, false},
        {"empty stream", {}, 4096, false},
        {"non-minimal varint", {0x80, 0x00}, 4096, false},
        {"huge length", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, 4096, false},
    };
    for (const auto& c : cases) {
        p2p::testing::MemoryStream stream(io.get_executor(), c.input, 5);
        // An empty stream holds no message: the codec says so without an error.
        auto r = vorn_test::run_coroutine(io, p2p::read_length_prefixed(stream, c.limit));
        // An ok result with no value is the empty stream: it counts as not reading one.
        const bool read_one = r.ok() && r->has_value();
        EXPECT_EQ(read_one, c.ok) << c.name;
        if (read_one) {
            EXPECT_EQ(**r, body) << c.name;
        }
    }
    std::vector<std::uint8_t> empty;
    p2p::append_length_prefixed(empty, {});
    // An empty body encodes as a single zero length byte.
    EXPECT_EQ(empty, std::vector<std::uint8_t>{0x00});
}

}  // namespace
