// Gossipsub RPC codec: round trips, malformed bodies, frame scanning, splitting.
#include "p2p/protocols/gossipsub/rpc_codec.hpp"

#include <gtest/gtest.h>

#include "p2p/multiformats/varint.hpp"
#include "p2p/stream/length_prefixed.hpp"
#include "p2p/stream/stream_errors.hpp"

namespace {

using namespace p2p::gossipsub;

// Builds a MessageId from its text form, so tests can name ids by short strings.
MessageId id_of(std::string text) { return MessageId::from_text(text); }

// Fills every part of an RPC and both states of each optional: message 0 has data present but
// empty, message 1 has no data at all, and the two prunes carry a backoff of 60 and none.
Rpc full_rpc() {
    Rpc rpc;
    rpc.subscriptions = {Subscription{true, TopicHash{"a"}}, Subscription{false, TopicHash{"b"}}};
    RawMessage m;
    m.source = Bytes{1, 2, 3};
    m.data = Bytes{};  // present but empty stays present
    m.sequence_number = Bytes(8, 7);
    m.topic = "a";
    m.signature = Bytes(64, 9);
    rpc.messages.push_back(m);
    RawMessage bare;
    bare.topic = "b";
    rpc.messages.push_back(bare);
    rpc.ihave.push_back(IHave{TopicHash{"a"}, {id_of("x"), id_of("y")}});
    rpc.iwant.push_back(IWant{{id_of("z")}});
    rpc.graft.push_back(Graft{TopicHash{"a"}});
    rpc.prune.push_back(Prune{TopicHash{"b"}, 60});
    rpc.prune.push_back(Prune{TopicHash{"c"}, std::nullopt});
    return rpc;
}

TEST(GossipsubCodec, RoundTripKeepsEveryFieldAndItsPresence) {
    auto rpc = full_rpc();
    // Encodes then decodes the full RPC; the has_value checks below pin presence of data directly
    // instead of leaning on equality alone.
    auto decoded = decode_rpc(encode_rpc(rpc));
    ASSERT_TRUE(decoded.ok()) << decoded.error().describe();
    EXPECT_EQ(*decoded, rpc);
    EXPECT_TRUE(decoded->messages[0].data.has_value());
    EXPECT_FALSE(decoded->messages[1].data.has_value());
}

TEST(GossipsubCodec, MalformedBodiesAreErrors) {
    auto good = encode_rpc(full_rpc());
    // The last case is a valid encoding with its final three bytes dropped.
    const std::vector<Bytes> cases = {
        Bytes{0x0a, 0x05, 0x01},              // length beyond the end
        Bytes{0xff},                          // truncated tag
        Bytes{0x12, 0x80},                    // truncated length varint
        Bytes(good.begin(), good.end() - 3),  // cut short
    };
    for (const auto& c : cases) {
        auto decoded = decode_rpc(c);
        // ASSERT ends the test at the first case that decodes, so the code of a successful result
        // is never read.
        ASSERT_FALSE(decoded.ok());
        // A malformed body is a protocol error, not an oversized frame.
        EXPECT_EQ(decoded.error().code(), p2p::StreamError::protocol);
    }
    EXPECT_TRUE(decode_rpc(Bytes{}).ok());  // an empty RPC is valid
}

// The message is encoded before signature and key are set, so the signing form must equal that
// earlier encoding byte for byte.
TEST(GossipsubCodec, SigningFormLeavesOutSignatureAndKey) {
    RawMessage m;
    m.source = Bytes{1};
    m.data = Bytes{2};
    m.sequence_number = Bytes(8, 0);
    m.topic = "t";
    auto unsigned_form = encode_message(m);
    m.signature = Bytes(64, 1);
    m.key = Bytes{3, 4};
    // Setting signature and key must leave the signing form unchanged while making the full
    // encoding longer.
    EXPECT_EQ(encode_message_for_signing(m), unsigned_form);
    EXPECT_GT(encode_message(m).size(), unsigned_form.size());
}

// The verdict of the shared frame codec on the front of the reader's buffer:
// an oversized frame (too_large) is told apart from a bad prefix (protocol).
enum class FrameStatus { complete, need_more, too_large, invalid_length, other_error };

// Success with a frame means complete and success with none means need_more; too_large and
// protocol errors are kept apart and any other code falls to other_error.
FrameStatus status_of(const p2p::Result<std::optional<p2p::LengthPrefixedFrame>>& scan) {
    if (scan) return *scan ? FrameStatus::complete : FrameStatus::need_more;
    if (scan.error().code() == p2p::StreamError::too_large) return FrameStatus::too_large;
    if (scan.error().code() == p2p::StreamError::protocol) return FrameStatus::invalid_length;
    return FrameStatus::other_error;
}

TEST(GossipsubCodec, ScanFrameTable) {
    struct Case {
        Bytes buffer;
        std::size_t limit;
        FrameStatus status;
        std::size_t header, length;
    };
    // limit is the largest body allowed. header and length give the prefix bytes and body size a
    // frame announces: {0x03,'a','b'} announces 3 body bytes but holds 2, so it needs more; with
    // 'c','d' it completes after 4 bytes and leaves 'd' unread.
    const std::vector<Case> cases = {
        {{}, 100, FrameStatus::need_more, 0, 0},
        {{0x03, 'a', 'b'}, 100, FrameStatus::need_more, 1, 3},
        {{0x03, 'a', 'b', 'c', 'd'}, 100, FrameStatus::complete, 1, 3},
        {{0x00}, 100, FrameStatus::complete, 1, 0},
        {{0x65}, 100, FrameStatus::too_large, 1, 0},          // 101 > 100
        {{0x80}, 300, FrameStatus::need_more, 0, 0},          // prefix still growing
        {{0x80, 0x80, 0x80}, 300, FrameStatus::too_large, 0, 0},  // longer than any allowed prefix
        {{0x80, 0x00}, 300, FrameStatus::invalid_length, 0, 0},   // not minimal
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto s = p2p::scan_length_prefixed(cases[i].buffer, cases[i].limit);
        EXPECT_EQ(status_of(s), cases[i].status) << "case " << i;
        if (status_of(s) == FrameStatus::complete) {
            // A frame exposes only consumed and body, so the prefix length is consumed minus body
            // size.
            EXPECT_EQ((*s)->consumed - (*s)->body.size(), cases[i].header) << "case " << i;
            EXPECT_EQ((*s)->body.size(), cases[i].length) << "case " << i;
        }
        // The codec names the header and length of whole frames only: a frame
        // whose prefix has arrived is completed to see what it announced.
        if (status_of(s) == FrameStatus::need_more && cases[i].header > 0) {
            Bytes whole = cases[i].buffer;
            // Pads the partial frame with zeros up to prefix plus announced body, then scans again
            // to check what it announced.
            whole.resize(cases[i].header + cases[i].length, 0);
            auto w = p2p::scan_length_prefixed(whole, cases[i].limit);
            ASSERT_EQ(status_of(w), FrameStatus::complete) << "case " << i;
            EXPECT_EQ((*w)->consumed - (*w)->body.size(), cases[i].header) << "case " << i;
            EXPECT_EQ((*w)->body.size(), cases[i].length) << "case " << i;
        }
    }
    Bytes f;
    // A 300-byte body needs a two-byte varint prefix because 300 exceeds 127; a body exactly at
    // the limit is accepted and consumed covers prefix and body.
    p2p::append_length_prefixed(f, Bytes(300, 1));
    auto s = p2p::scan_length_prefixed(f, 300);
    EXPECT_EQ(status_of(s), FrameStatus::complete);
    ASSERT_TRUE(s && *s);
    EXPECT_EQ((*s)->consumed, f.size());
}

TEST(GossipsubCodec, RpcSizeLimitFitsOneMaximalMessage) {
    RawMessage m;
    m.topic = "t";                  // 3 bytes: tag, length, text
    // 65529 is at least 16384, so its length takes three varint bytes plus one tag byte; 3 + 4 +
    // 65529 gives 65536.
    m.data = Bytes(65536 - 7, 1);   // 4 bytes of tag and length before the data
    ASSERT_EQ(encode_message(m).size(), 65536u);
    Rpc rpc;
    rpc.messages.push_back(m);
    // rpc_size_limit must equal exactly one maximal message once wrapped as an RPC field, so the
    // limit fits it with no spare room.
    EXPECT_EQ(encode_rpc(rpc).size(), rpc_size_limit(65536));
}

TEST(GossipsubCodec, SplitKeepsEveryPieceWithinTheLimitAndAllItems) {
    Rpc rpc;
    // 5000 subscriptions, 5000 ids in both IHAVE and IWANT, and three 30000-byte messages together
    // far exceed one limit, so a split is forced.
    for (int i = 0; i < 5000; ++i) rpc.subscriptions.push_back(Subscription{true, TopicHash{"topic-" + std::to_string(i)}});
    std::vector<MessageId> ids;
    for (int i = 0; i < 5000; ++i) ids.push_back(id_of("12D3KooWBtg3aaRMjxwedh83aGiUkwSxDwUZkzuJcfaqUmo7R3pq" + std::to_string(i)));
    rpc.ihave.push_back(IHave{TopicHash{"t"}, ids});
    rpc.iwant.push_back(IWant{ids});
    for (int i = 0; i < 3; ++i) {
        RawMessage m;
        m.topic = "t";
        m.data = Bytes(30000, static_cast<std::uint8_t>(i));
        rpc.messages.push_back(m);
    }
    rpc.graft.push_back(Graft{TopicHash{"t"}});
    rpc.prune.push_back(Prune{TopicHash{"u"}, 10});

    const std::size_t limit = rpc_size_limit(65536);
    auto pieces = split_rpc(rpc, limit);
    ASSERT_GT(pieces.size(), 1u);
    Rpc joined;
    for (const auto& p : pieces) {
        // Every piece must encode within the limit on its own.
        EXPECT_LE(encode_rpc(p).size(), limit);
        joined.subscriptions.insert(joined.subscriptions.end(), p.subscriptions.begin(), p.subscriptions.end());
        joined.messages.insert(joined.messages.end(), p.messages.begin(), p.messages.end());
        for (const auto& ih : p.ihave) {
            EXPECT_EQ(ih.topic.text, "t");
            // A single IHAVE list may be cut across pieces, so pieces are merged back into one
            // entry for topic "t"; IWANT is merged the same way.
            if (joined.ihave.empty()) joined.ihave.push_back(IHave{ih.topic, {}});
            joined.ihave[0].message_ids.insert(joined.ihave[0].message_ids.end(), ih.message_ids.begin(), ih.message_ids.end());
        }
        for (const auto& iw : p.iwant) {
            if (joined.iwant.empty()) joined.iwant.push_back(IWant{});
            joined.iwant[0].message_ids.insert(joined.iwant[0].message_ids.end(), iw.message_ids.begin(), iw.message_ids.end());
        }
        joined.graft.insert(joined.graft.end(), p.graft.begin(), p.graft.end());
        joined.prune.insert(joined.prune.end(), p.prune.begin(), p.prune.end());
    }
    // Appending in piece order means equality holds only if the split kept every item and its
    // order.
    EXPECT_EQ(joined, rpc);

    // Small enough: left whole.
    Rpc small;
    small.graft.push_back(Graft{TopicHash{"t"}});
    // An RPC under the limit comes back as one piece.
    EXPECT_EQ(split_rpc(small, limit).size(), 1u);
}

}  // namespace
