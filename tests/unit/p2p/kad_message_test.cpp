// Kademlia messages: protobuf round trips, what a decoder drops or refuses, and
// the length-prefixed frames.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/kad/framing.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"
#include "proto/kad.pb.h"
#include "p2p/testing/memory_pipe.hpp"
#include "tests/support/run_coroutine.hpp"

namespace {

using namespace p2p::kad;

// The raw bytes of a string, with no terminator.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KadMessage, RoundTripsEveryField) {
    Message m;
    m.type = MessageType::get_value;
    m.key = bytes_of("/test/key");
    m.record = Record{bytes_of("/test/key"), bytes_of("value"), std::nullopt, std::nullopt};
    auto a = *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001");
    // One peer with an address and one without, each with a different connection type, to show
    // both survive encoding.
    m.closer_peers.push_back(KadPeer{p2p::PeerId::random(), {a}, ConnectionType::connected});
    m.provider_peers.push_back(KadPeer{p2p::PeerId::random(), {}, ConnectionType::cannot_connect});
    auto decoded = decode_message(encode_message(m));
    ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
    EXPECT_EQ(decoded->type, MessageType::get_value);
    EXPECT_EQ(decoded->key, m.key);
    ASSERT_TRUE(decoded->record);
    EXPECT_EQ(decoded->record->value, bytes_of("value"));
    ASSERT_EQ(decoded->closer_peers.size(), 1u);
    EXPECT_EQ(decoded->closer_peers[0].id, m.closer_peers[0].id);
    EXPECT_EQ(decoded->closer_peers[0].addresses, m.closer_peers[0].addresses);
    EXPECT_EQ(decoded->closer_peers[0].connection, ConnectionType::connected);
    ASSERT_EQ(decoded->provider_peers.size(), 1u);
    EXPECT_EQ(decoded->provider_peers[0].connection, ConnectionType::cannot_connect);
}

TEST(KadMessage, PutValueTypeZeroSurvivesEmptyEncoding) {
    // PUT_VALUE is the proto3 default and is not written on the wire at all.
    Message m;
    m.type = MessageType::put_value;
    auto decoded = decode_message(encode_message(m));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->type, MessageType::put_value);
    // No record was set, so none may appear after decoding.
    EXPECT_FALSE(decoded->record);
}

TEST(KadMessage, SkipsBadPeersAndAddressesAndRefusesBadInput) {
    p2p::pb::kad::Message pb;
    pb.set_type(p2p::pb::kad::Message::FIND_NODE);
    auto* bad = pb.add_closerpeers();
    // A peer whose id does not parse is dropped. The valid one after it is kept.
    bad->set_id("not a peer id");
    auto* good = pb.add_closerpeers();
    auto id = p2p::PeerId::random();
    good->set_id(std::string(id.to_bytes().begin(), id.to_bytes().end()));
    // An address that does not parse is dropped, while its peer is kept.
    good->add_addrs("\xff\xff garbage");
    std::string wire = pb.SerializeAsString();
    auto decoded = decode_message(Bytes(wire.begin(), wire.end()));
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->closer_peers.size(), 1u);
    EXPECT_EQ(decoded->closer_peers[0].id, id);
    EXPECT_TRUE(decoded->closer_peers[0].addresses.empty());

    // A type number the decoder does not know refuses the whole message.
    pb.set_type(static_cast<p2p::pb::kad::Message::MessageType>(9));
    std::string unknown = pb.SerializeAsString();
    EXPECT_FALSE(decode_message(Bytes(unknown.begin(), unknown.end())).ok());
    EXPECT_FALSE(decode_message(Bytes{0x0a, 0xff, 0x01}).ok());
}

TEST(KadFrame, EncodesWithVarintPrefixAndEnforcesLimit) {
    Message m;
    m.type = MessageType::put_value;
    m.key = bytes_of("k");
    m.record = Record{bytes_of("k"), Bytes(20'000, 1), std::nullopt, std::nullopt};
    // A 20'000-byte value cannot fit under the 16'384 limit, so encoding fails with too_large. At
    // 100 bytes it fits.
    auto refused = encode_frame(m, 16'384);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code(), p2p::StreamError::too_large);
    m.record->value.resize(100);
    auto frame = encode_frame(m, 16'384);
    ASSERT_TRUE(frame.ok());
    // Scans the frame in memory. consumed equal to the frame's size means prefix and body make up
    // the whole frame.
    auto taken = p2p::scan_length_prefixed(*frame, 16'384);
    ASSERT_TRUE(taken.ok() && *taken);
    EXPECT_EQ((*taken)->consumed, frame->size());
    auto decoded = decode_message((*taken)->body);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->record->value.size(), 100u);
}

// What a stream carries, read as one message: the kind of failure tells an
// oversized frame from a malformed one.
TEST(KadFrame, ReadMessageCases) {
    using E = p2p::StreamError;
    struct Case {
        const char* name;
        Bytes input;
        // Either an expected failure code, or none, which means success.
        std::optional<E> error;  // none: a message, or a clean end when the input is empty
    };
    Message ping;
    ping.type = MessageType::ping;
    // 16'385 is one over the limit, so the prefix alone fails with too_large before any body is
    // read. At exactly 16'384 the length is allowed, so the failure is the missing body.
    Bytes big_prefix = p2p::encode_varint(16'385);
    Bytes exact_prefix = p2p::encode_varint(16'384);
    // A zero-length prefix gives an empty body, which decodes as a message, and the byte after it
    // stays unread. Nine continuation bytes are refused as too_large rather than as an early end.
    const Case cases[] = {
        {"empty", {}, std::nullopt},
        {"zero-length frame", {0x00, 0x99}, std::nullopt},
        {"prefix only", {0x03, 0x01}, E::unexpected_eof},
        {"whole", *encode_frame(ping, 16'384), std::nullopt},
        {"unfinished varint", {0x80}, E::unexpected_eof},
        {"non-minimal varint", {0x81, 0x00}, E::protocol},
        {"over the limit", big_prefix, E::too_large},
        {"at the limit, body missing", exact_prefix, E::unexpected_eof},
        {"runaway varint", Bytes(9, 0x80), E::too_large},
        {"body that does not decode", {0x03, 0x0a, 0xff, 0x01}, E::protocol},
    };
    for (const auto& c : cases) {
        boost::asio::io_context io;
        p2p::testing::MemoryStream stream(io.get_executor(), c.input, 2);
        auto read = vorn_test::run_coroutine(io, read_message(stream, 16'384));
        if (c.error) {
            ASSERT_FALSE(read.ok()) << c.name;
            EXPECT_EQ(read.error().code(), *c.error) << c.name << ": " << read.error().describe();
            continue;
        }
        ASSERT_TRUE(read.ok()) << c.name << ": " << read.error().describe();
        // An empty input is a clean end with no message. Every other successful case yields one.
        EXPECT_EQ(read->has_value(), !c.input.empty()) << c.name;
    }
}

}  // namespace
