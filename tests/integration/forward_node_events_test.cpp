// Node events as the pages see them: each kind's messages byte for byte, the
// changes to the peer list and names, and the lookups of the well-known names.
#include <gtest/gtest.h>

#include "app/events/well_known_names.hpp"
#include "core/name_record.hpp"
#include "tests/support/app_harness.hpp"

namespace vorn::test {
namespace {

// Copies the characters byte for byte, so a literal such as "é" becomes its UTF-8 bytes.
Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

DmRequest request_with(Bytes payload) {
    DmRequest request;
    // The field differs from every event's peer, so any message showing it as sender would fail
    // the byte-for-byte checks.
    request.from = "someone-else";  // never shown: the network peer is the sender
    request.payload = std::move(payload);
    request.msg_type = "dm";
    return request;
}

// Each test gets its own harness and one page whose identity message SetUp has already taken.
// messages_of therefore sees only what the test's own events produce. Members are destroyed in
// reverse order, so the page goes before the app.
class ForwarderTest : public testing::Test {
protected:
    void SetUp() override {
        page = PageClient::connect(app.port());
        ASSERT_TRUE(page);
        ASSERT_TRUE(page->next());  // identity
    }
    // The messages an event produces, read up to a PeerDisconnected barrier.
    std::vector<std::string> messages_of(NodeEvent event) {
        EXPECT_TRUE(app.send_event(std::move(event)));
        // The barrier is a fresh random peer. PeerDisconnected is told even for unknown peers, so
        // its exact message always arrives and marks the end of the first event's output.
        const auto barrier = p2p::PeerId::random().to_base58();
        EXPECT_TRUE(app.send_event(PeerDisconnected{*p2p::PeerId::from_base58(barrier)}));
        const std::string end = R"({"peer_id":")" + barrier + R"(","type":"peer_disconnected"})";
        std::vector<std::string> got;
        // At most ten messages are read. A failed next() returns what was collected without a
        // failure; only ten messages with no barrier add one.
        for (int i = 0; i < 10; ++i) {
            auto text = page->next();
            if (!text || *text == end) return got;
            got.push_back(*text);
        }
        ADD_FAILURE() << "no barrier";
        return got;
    }

    AppHarness app;
    std::unique_ptr<PageClient> page;
};

TEST_F(ForwarderTest, PeerDiscoveredOnceWithLookupsOfTheWellKnownNames) {
    const auto peer = p2p::PeerId::random();
    const std::string id = peer.to_base58();
    // Display for a peer with no known name is the first 12 characters of its id plus "...".
    EXPECT_EQ(messages_of(PeerDiscovered{peer}),
              std::vector<std::string>{R"({"display":")" + id.substr(0, 12) + R"(...","peer_id":")" + id +
                                       R"(","type":"peer_discovered"})"});
    // One GetRecord per well-known name, in that order, each keyed by name_record_key of the name.
    for (std::string_view name : kWellKnownNames) {
        auto get = next_command_of<GetRecord>(app);
        ASSERT_TRUE(get);
        const auto key = name_record_key(name);
        EXPECT_EQ(get->key, Bytes(key.begin(), key.end()));
    }
    // Again: nothing, no lookups, the list unchanged.
    EXPECT_TRUE(messages_of(PeerDiscovered{peer}).empty());
    EXPECT_EQ(app.peers(), std::vector<std::string>{id});
    // The 200 ms wait for a command must come back empty.
    EXPECT_FALSE(app.next_command(200ms)) << "a second lookup was started";
}

TEST_F(ForwarderTest, PeerDisconnectedRemovesAndIsToldEvenForUnknownPeers) {
    const auto a = p2p::PeerId::random(), b = p2p::PeerId::random();
    messages_of(PeerDiscovered{a});
    messages_of(PeerDiscovered{b});
    EXPECT_EQ(messages_of(PeerDisconnected{a}),
              std::vector<std::string>{R"({"peer_id":")" + a.to_base58() + R"(","type":"peer_disconnected"})"});
    EXPECT_EQ(app.peers(), std::vector<std::string>{b.to_base58()});
    const auto stranger = p2p::PeerId::random();
    // An unknown peer still yields exactly one message and leaves the list as it was.
    EXPECT_EQ(messages_of(PeerDisconnected{stranger}).size(), 1u);
    EXPECT_EQ(app.peers(), std::vector<std::string>{b.to_base58()});
}

TEST_F(ForwarderTest, DirectMessagesAreRoomMessagesOnlyForWholeRoomPayloads) {
    const auto peer = p2p::PeerId::random();
    const std::string id = peer.to_base58();
    const std::string short_id = id.substr(0, 12);
    struct Case {
        Bytes payload;
        std::string message;
    };
    // from_name is the 12-character short id, with no "..." added.
    const auto dm = [&](const std::string& text_json) {
        return R"({"from":")" + id + R"(","from_name":")" + short_id + R"(","text":)" + text_json +
               R"(,"type":"dm_received"})";
    };
    const Case cases[] = {
        {bytes_of(R"({"room":"dev","sender":"forged","sender_name":"al","text":"hi","type":"room_msg"})"),
         R"({"room":"dev","sender":")" + id + R"(","sender_name":"al","text":"hi","type":"room_message"})"},
        {bytes_of(R"({"type":"room_msg"})"),
         R"({"room":null,"sender":")" + id + R"(","sender_name":null,"text":null,"type":"room_message"})"},
        {bytes_of(R"({"room":7,"text":"x","type":"room_msg"})"),
         R"({"room":7,"sender":")" + id + R"(","sender_name":null,"text":"x","type":"room_message"})"},
        {bytes_of(R"({"type":"ROOM_MSG"})"), dm(R"("{\"type\":\"ROOM_MSG\"}")")},
        {bytes_of(R"({"type":"room_msg"} tail)"), dm(R"("{\"type\":\"room_msg\"} tail")")},
        {bytes_of(R"(["room_msg"])"), dm(R"("[\"room_msg\"]")")},
        {bytes_of("plain \"text\"\n\\ / é"), dm(R"("plain \"text\"\n\\ / é")")},
        {Bytes{'a', 0xff, 'b', 0x01}, dm("\"a\xEF\xBF\xBD" "b\\u0001\"")},
        {Bytes{}, dm(R"("")")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(messages_of(DirectMessage{peer, request_with(c.payload)}), std::vector<std::string>{c.message});
}

// The record names the peer, not the event's key. It yields peer_renamed then name_resolved, with
// the stored case of "Carol" kept and ".vorn" appended for display.
TEST_F(ForwarderTest, RecordFoundRenamesThePeerItNames) {
    const auto peer = p2p::PeerId::random();
    const std::string id = peer.to_base58();
    auto record = NameRecord::create("carol", id);
    record.name = "Carol";  // as stored by someone else: not lower-cased again
    auto value = encode_name_record(record);
    ASSERT_TRUE(value);
    EXPECT_EQ(messages_of(RecordFound{bytes_of("any key"), *value}),
              (std::vector<std::string>{
                  R"({"display":"Carol.vorn","peer_id":")" + id + R"(","type":"peer_renamed"})",
                  R"({"name":"Carol","peer_id":")" + id + R"(","type":"name_resolved"})"}));
    EXPECT_EQ(app.names().at(id), "Carol.vorn");
    EXPECT_TRUE(app.peers().empty()) << "a record does not add a peer";

    // A later record replaces it; a peer discovered afterwards shows its name.
    auto later = encode_name_record(NameRecord::create("dora", id));
    ASSERT_TRUE(later);
    // The later record for the same id again yields the two messages and replaces the name.
    EXPECT_EQ(messages_of(RecordFound{{}, *later}).size(), 2u);
    EXPECT_EQ(messages_of(PeerDiscovered{peer}),
              std::vector<std::string>{R"({"display":"dora.vorn","peer_id":")" + id + R"(","type":"peer_discovered"})"});
}

// Undecodable records, records lacking fields, direct responses and gossip produce no message and
// leave names and peers empty.
TEST_F(ForwarderTest, IgnoresWhatItDoesNotHandle) {
    EXPECT_TRUE(messages_of(RecordFound{{}, bytes_of("not a record")}).empty());
    EXPECT_TRUE(messages_of(RecordFound{{}, bytes_of(R"({"name":"x"})")}).empty());
    EXPECT_TRUE(messages_of(DirectResponse{p2p::PeerId::random(), DmResponse{true, {}, "", 200}}).empty());
    EXPECT_TRUE(messages_of(GossipMessage{std::nullopt, "topic", bytes_of("data")}).empty());
    EXPECT_TRUE(app.names().empty());
    EXPECT_TRUE(app.peers().empty());
}

// Runs the forwarder directly on its own io_context with channels of capacity 4. The completion
// handler ignores the exception_ptr, so done only shows that the coroutine ended.
TEST(Forwarder, EndsWhenTheEventChannelCloses) {
    asio::io_context io;
    auto [event_tx, event_rx] = p2p::rt::channel<NodeEvent>(4);
    auto [cmd_tx, cmd_rx] = p2p::rt::channel<NodeCommand>(4);
    auto state = make_app_state("self", cmd_tx);
    bool done = false;
    asio::co_spawn(io, forward_node_events(std::move(event_rx), state), [&](std::exception_ptr) { done = true; });
    ASSERT_TRUE(event_tx.try_send(NodeEvent(PeerDisconnected{p2p::PeerId::random()})));
    { auto gone = std::move(event_tx); }
    io.run_for(5s);
    EXPECT_TRUE(done);
    // A count of 1 means only this test still holds the state, so the forwarder released its copy.
    EXPECT_EQ(state.use_count(), 1) << "the forwarder let go of the state";
}

}  // namespace
}  // namespace vorn::test
