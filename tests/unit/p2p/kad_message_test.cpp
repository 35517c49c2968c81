// Kademlia messages: protobuf round trips, what a decoder drops or refuses, and
// the length-prefixed frames.
#include <gtest/gtest.h>

#include "p2p/multiformats/varint.hpp"
#include "p2p/protocols/kad/framing.hpp"
#include "p2p/protocols/kad/message.hpp"
#include "proto/kad.pb.h"

namespace {

using namespace p2p::kad;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(KadMessage, RoundTripsEveryField) {
    Message m;
    m.type = MessageType::get_value;
    m.key = bytes_of("/test/key");
    m.record = Record{bytes_of("/test/key"), bytes_of("value"), std::nullopt, std::nullopt};
    auto a = *p2p::Multiaddr::from_string("/ip4/127.0.0.1/tcp/4001");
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
    EXPECT_FALSE(decoded->record);
}

TEST(KadMessage, SkipsBadPeersAndAddressesAndRefusesBadInput) {
    p2p::pb::kad::Message pb;
    pb.set_type(p2p::pb::kad::Message::FIND_NODE);
    auto* bad = pb.add_closerpeers();
    bad->set_id("not a peer id");
    auto* good = pb.add_closerpeers();
    auto id = p2p::PeerId::random();
    good->set_id(std::string(id.to_bytes().begin(), id.to_bytes().end()));
    good->add_addrs("\xff\xff garbage");
    std::string wire = pb.SerializeAsString();
    auto decoded = decode_message(Bytes(wire.begin(), wire.end()));
    ASSERT_TRUE(decoded.ok());
    ASSERT_EQ(decoded->closer_peers.size(), 1u);
    EXPECT_EQ(decoded->closer_peers[0].id, id);
    EXPECT_TRUE(decoded->closer_peers[0].addresses.empty());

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
    EXPECT_FALSE(encode_frame(m, 16'384).ok());
    m.record->value.resize(100);
    auto frame = encode_frame(m, 16'384);
    ASSERT_TRUE(frame.ok());
    auto taken = take_frame(*frame, 16'384);
    ASSERT_EQ(taken.status, FrameStatus::complete);
    EXPECT_EQ(taken.consumed, frame->size());
    auto decoded = decode_message(taken.payload);
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(decoded->record->value.size(), 100u);
}

TEST(KadFrame, TakeFrameCases) {
    struct Case {
        const char* name;
        Bytes input;
        FrameStatus status;
        std::size_t consumed;
    };
    Bytes big_prefix = p2p::encode_varint(16'385);
    Bytes exact_prefix = p2p::encode_varint(16'384);
    const Case cases[] = {
        {"empty", {}, FrameStatus::need_more, 0},
        {"zero-length frame", {0x00, 0x99}, FrameStatus::complete, 1},
        {"prefix only", {0x03, 0x01}, FrameStatus::need_more, 0},
        {"whole", {0x02, 0x01, 0x02, 0x03}, FrameStatus::complete, 3},
        {"unfinished varint", {0x80}, FrameStatus::need_more, 0},
        {"non-minimal varint", {0x81, 0x00}, FrameStatus::invalid, 0},
        {"over the limit", big_prefix, FrameStatus::invalid, 0},
        {"at the limit, waiting", exact_prefix, FrameStatus::need_more, 0},
        {"runaway varint", Bytes(9, 0x80), FrameStatus::invalid, 0},
    };
    for (const auto& c : cases) {
        auto taken = take_frame(c.input, 16'384);
        EXPECT_EQ(taken.status, c.status) << c.name;
        EXPECT_EQ(taken.consumed, c.consumed) << c.name;
    }
}

}  // namespace
