// A page's WebSocket against the real server and handler, with the test as node:
// the greeting, each action's commands and replies, dropped frames, pruning.
#include <gtest/gtest.h>

#include "app/protocol/room_payload.hpp"
#include "core/name_record.hpp"
#include "tests/support/app_harness.hpp"

namespace vorn::test {
namespace {

// name_json is inserted raw, so callers pass "null" or a quoted name such as "\"bob\"". The tests
// compare whole strings, so key order and spacing must match the server's output exactly.
std::string identity_json(const std::string& peer, const char* name_json) {
    return std::string(R"({"name":)") + name_json + R"(,"peer_id":")" + peer + R"(","type":"identity"})";
}
std::string discovered_json(const std::string& peer, const std::string& display) {
    return R"({"display":")" + display + R"(","peer_id":")" + peer + R"(","type":"peer_discovered"})";
}
std::string dm_sent_json(const std::string& text) { return R"({"text":")" + text + R"(","type":"dm_sent"})"; }
std::string dm_action(const std::string& peer, const std::string& text) {
    return R"({"action":"dm","peer_id":")" + peer + R"(","text":")" + text + R"("})";
}

// Discovers `n` peers through the node's event channel and waits until they are known.
std::vector<p2p::PeerId> discover(AppHarness& app, int n) {
    // The peers are returned in the order they were sent. The second wait relies on the node
    // appending peers in that order, so the last one sent must end the list.
    std::vector<p2p::PeerId> peers;
    for (int i = 0; i < n; ++i) {
        peers.push_back(p2p::PeerId::random());
        EXPECT_TRUE(app.send_event(PeerDiscovered{peers.back()}));
    }
    const std::size_t before = app.peers().size();
    EXPECT_TRUE(eventually([&] { return app.peers().size() >= before; }));
    EXPECT_TRUE(eventually([&] {
        auto known = app.peers();
        return !known.empty() && known.back() == peers.back().to_base58();
    }));
    return peers;
}

TEST(WsClient, GreetsWithIdentityAlone) {
    AppHarness app;
    auto page = PageClient::connect(app.port());
    ASSERT_TRUE(page);
    // A fresh node greets with its own id and a null name. Nothing else comes, because no peers
    // are known yet.
    EXPECT_EQ(page->next(), identity_json(app.own_peer_id(), "null"));
    // The next message is a live one: nothing else came in between.
    auto peer = p2p::PeerId::random().to_base58();
    ASSERT_TRUE(app.send_event(PeerDiscovered{*p2p::PeerId::from_base58(peer)}));
    // A live discovery shows the first 12 characters of the id followed by "...".
    EXPECT_EQ(page->next(), discovered_json(peer, peer.substr(0, 12) + "..."));
}

// The greeting lists the known peers in discovery order, each by the first 12 characters of its id
// with no "...". This holds even for the peer whose name record was found.
TEST(WsClient, GreetsWithTheKnownPeersByTheirBareShortText) {
    AppHarness app;
    auto peers = discover(app, 3);
    // A name found for the first peer changes its live display, not the greeting.
    auto record = encode_name_record(NameRecord::create("Carol", peers[0].to_base58()));
    ASSERT_TRUE(record);
    ASSERT_TRUE(app.send_event(RecordFound{{}, *record}));
    // The wait makes sure the name is stored before the page connects. The greeting below
    // therefore proves the name is left out of it, not merely late.
    ASSERT_TRUE(eventually([&] { return app.names().count(peers[0].to_base58()) == 1; }));

    auto page = PageClient::connect(app.port());
    ASSERT_TRUE(page);
    auto got = page->next_n(4);
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], identity_json(app.own_peer_id(), "null"));
    for (int i = 0; i < 3; ++i) {
        const std::string id = peers[i].to_base58();
        EXPECT_EQ(got[i + 1], discovered_json(id, id.substr(0, 12)));
    }
}

TEST(WsClient, RegisterStoresAndAnnouncesTheLowerCasedName) {
    AppHarness app(p2p::PeerId::random().to_base58());
    auto page = PageClient::connect(app.port());
    auto other = PageClient::connect(app.port());
    ASSERT_TRUE(page && other);
    ASSERT_TRUE(page->next());
    ASSERT_TRUE(other->next());
    struct Case {
        std::string name;
        std::string lowered;
    };
    // Lower-casing must handle Greek final sigma, so a closing Σ becomes ς (U+03C2) while an inner
    // one becomes σ. An empty name is still stored and announced.
    const Case cases[] = {{"AlIcE", "alice"}, {"ΣΟΦΟΣ", "σοφο\u03c2"}, {"ὈΔΥΣΣΕΎΣ", "ὀδυσσεύ\u03c2"}, {"", ""}};
    for (const auto& c : cases) {
        ASSERT_TRUE(page->send(R"({"action":"register","name":")" + c.name + R"("})"));
        auto put = next_command_of<PutRecord>(app);
        ASSERT_TRUE(put) << c.name;
        // The record is keyed by the lower-cased name. Its value decodes to that name and the
        // node's own id.
        const auto key = name_record_key(c.lowered);
        EXPECT_EQ(put->key, Bytes(key.begin(), key.end()));
        auto record = decode_name_record(put->value);
        ASSERT_TRUE(record);
        EXPECT_EQ(record->name, c.lowered);
        EXPECT_EQ(record->peer_id, app.own_peer_id());
        const std::string reply = R"({"name":")" + c.lowered + R"(","type":"name_registered"})";
        EXPECT_EQ(page->next(), reply);
        // Both pages get the same reply, so a registration is announced to every page, not only
        // the one that sent it.
        EXPECT_EQ(other->next(), reply);
    }
    ASSERT_TRUE(page->send(R"({"action":"register","name":"Bob"})"));
    ASSERT_TRUE(next_command_of<PutRecord>(app));
    ASSERT_TRUE(page->next());
    auto later = PageClient::connect(app.port());
    ASSERT_TRUE(later);
    // A page that connects later gets the registered name, lower-cased, in its greeting.
    EXPECT_EQ(later->next(), identity_json(app.own_peer_id(), "\"bob\""));
}

TEST(WsClient, DmNeedsAPeerIdButNotAKnownPeer) {
    AppHarness app;
    auto page = PageClient::connect(app.port());
    auto other = PageClient::connect(app.port());
    ASSERT_TRUE(page && other);
    ASSERT_TRUE(page->next());
    ASSERT_TRUE(other->next());
    // A text that is no peer id is dropped without a command or a reply. A valid id is accepted
    // even though that peer was never discovered.
    ASSERT_TRUE(page->send(dm_action("not-a-peer-id", "lost")));
    const auto unknown = p2p::PeerId::random();
    const auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(page->send(dm_action(unknown.to_base58(), "héllo")));

    auto sent = next_command_of<SendDirect>(app);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->peer, unknown);
    EXPECT_EQ(sent->request.from, app.own_peer_id());
    EXPECT_EQ(std::string(sent->request.payload.begin(), sent->request.payload.end()), "héllo");
    EXPECT_EQ(sent->request.msg_type, "dm");
    EXPECT_TRUE(sent->request.signature.empty());
    const auto seconds = [](auto t) {
        return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    // The timestamp is in whole seconds since the epoch and must fall between the moments just
    // before sending and just after.
    EXPECT_GE(sent->request.timestamp, seconds(before));
    EXPECT_LE(sent->request.timestamp, seconds(std::chrono::system_clock::now()));
    // Only the valid one answered, to every page.
    EXPECT_EQ(page->next(), dm_sent_json("héllo"));
    EXPECT_EQ(other->next(), dm_sent_json("héllo"));
}

TEST(WsClient, RoomMessageGoesToEveryOtherParsablePeerAndAnswersNothing) {
    const auto self = p2p::PeerId::random();
    AppHarness app(self.to_base58());
    auto peers = discover(app, 2);
    // The node's own id is put in the peer list on purpose. "not-a-peer" is then pushed straight
    // into the shared state under its write lock.
    ASSERT_TRUE(app.send_event(PeerDiscovered{self}));  // the own id in the list
    ASSERT_TRUE(eventually([&] { return app.peers().size() == 3; }));
    ASSERT_TRUE(app.run([](SharedAppState s) -> asio::awaitable<void> {
        auto state = co_await s->write();
        state->peers.push_back("not-a-peer");
    }(app.state)));

    auto page = PageClient::connect(app.port());
    ASSERT_TRUE(page);
    // Five messages: the identity and four list entries, namely the two peers, the own id and
    // "not-a-peer".
    ASSERT_EQ(page->next_n(5).size(), 5u);  // identity and four peers

    struct Case {
        std::string action;
        std::string room;
    };
    const Case cases[] = {{R"({"action":"room_message","room":"dev","text":"hi"})", "dev"},
                          {R"({"action":"chat","text":"hi"})", "global"},
                          {R"({"text":"hi","room":7,"action":"room_message"})", "global"}};
    // Each room message goes to the two real peers only, in list order. The "chat" action and a
    // non-string room both end up in "global". The author name is empty, because nothing was
    // registered.
    for (const auto& c : cases) {
        ASSERT_TRUE(page->send(c.action));
        for (const auto& peer : peers) {
            auto sent = next_command_of<SendDirect>(app);
            ASSERT_TRUE(sent);
            EXPECT_EQ(sent->peer, peer);
            EXPECT_EQ(sent->request.msg_type, "dm");
            EXPECT_EQ(sent->request.from, app.own_peer_id());
            EXPECT_EQ(sent->request.payload, write_room_payload(c.room, app.own_peer_id(), std::nullopt, "hi"));
        }
    }
    // Nothing reached the page and no further command was sent: the next of each
    // belongs to this dm.
    const auto addressee = p2p::PeerId::random();
    // This dm acts as a barrier. If it is the next command and its reply the page's next message,
    // the room messages caused no other command and no reply.
    ASSERT_TRUE(page->send(dm_action(addressee.to_base58(), "barrier")));
    auto sent = next_command_of<SendDirect>(app);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->peer, addressee);
    EXPECT_EQ(page->next(), dm_sent_json("barrier"));
}

TEST(WsClient, RoomPayloadCarriesTheRegisteredName) {
    AppHarness app;
    auto peers = discover(app, 1);
    auto page = PageClient::connect(app.port());
    ASSERT_TRUE(page);
    ASSERT_EQ(page->next_n(2).size(), 2u);
    ASSERT_TRUE(page->send(R"({"action":"register","name":"Dora"})"));
    ASSERT_TRUE(next_command_of<PutRecord>(app));
    ASSERT_TRUE(page->next());
    ASSERT_TRUE(page->send(R"({"action":"room_message","room":"r","text":"t"})"));
    auto sent = next_command_of<SendDirect>(app);
    ASSERT_TRUE(sent);
    // The registered name "Dora" goes into the room payload lower-cased as "dora".
    EXPECT_EQ(sent->request.payload, write_room_payload("r", app.own_peer_id(), std::string("dora"), "t"));
}

TEST(WsClient, DropsFramesThatAreNoHandledAction) {
    AppHarness app;
    auto page = PageClient::connect(app.port());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->next());
    const auto peer = p2p::PeerId::random().to_base58();
    // A binary frame is dropped even though it holds a valid dm.
    ASSERT_TRUE(page->send(dm_action(peer, "binary"), /*binary=*/true));
    // All of these are dropped: an action the handler does not know, the upper-case "DM", JSON
    // that is not an object, text that is not JSON, and a register with no name.
    for (const char* text : {R"({"action":"join_room","room":"global"})", R"({"action":"DM"})", "[1]", "\"x\"",
                             "nonsense", R"({"action":"register"})"})
        ASSERT_TRUE(page->send(text));
    ASSERT_TRUE(page->send(dm_action(peer, "text")));
    auto sent = next_command_of<SendDirect>(app);
    ASSERT_TRUE(sent);
    // The first command after all the dropped frames is the final text dm.
    EXPECT_EQ(std::string(sent->request.payload.begin(), sent->request.payload.end()), "text");
    EXPECT_EQ(page->next(), dm_sent_json("text"));
}

TEST(WsClient, RepliesStillComeWhenTheNodeHasGone) {
    AppHarness app;
    // With the command receiver gone, the commands go nowhere, but the page must still get its
    // replies.
    app.drop_command_receiver();
    auto page = PageClient::connect(app.port());
    ASSERT_TRUE(page);
    ASSERT_TRUE(page->next());
    ASSERT_TRUE(page->send(dm_action(p2p::PeerId::random().to_base58(), "x")));
    EXPECT_EQ(page->next(), dm_sent_json("x"));
    ASSERT_TRUE(page->send(R"({"action":"register","name":"Eve"})"));
    EXPECT_EQ(page->next(), R"({"name":"eve","type":"name_registered"})");
}

TEST(WsClient, ClosedPagesArePrunedAndTheOthersKeepReceiving) {
    AppHarness app;
    auto staying = PageClient::connect(app.port());
    ASSERT_TRUE(staying);
    ASSERT_TRUE(staying->next());
    // Three times in a row, a second page joins, closes and must be removed from the count,
    // bringing it back to 1.
    for (int i = 0; i < 3; ++i) {
        auto leaving = PageClient::connect(app.port());
        ASSERT_TRUE(leaving);
        ASSERT_TRUE(leaving->next());
        ASSERT_EQ(app.client_count(), 2u);
        leaving->close();
        EXPECT_TRUE(eventually([&] { return app.client_count() == 1; }));
    }
    auto peer = p2p::PeerId::random();
    ASSERT_TRUE(app.send_event(PeerDisconnected{peer}));
    // A node event after the pruning still reaches the page that stayed.
    EXPECT_EQ(staying->next(), R"({"peer_id":")" + peer.to_base58() + R"(","type":"peer_disconnected"})");
}

}  // namespace
}  // namespace vorn::test
