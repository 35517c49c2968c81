// Reading page actions by the protocol's reading rules.
#include "app/protocol/page_action.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// A fresh random peer id for each run, in base58, so that dm frames carry text the reader can
// parse as a peer id; its value never matters.
const std::string kPeer = p2p::PeerId::random().to_base58();

TEST(PageAction, ReadsRegister) {
    struct Case {
        std::string frame;
        std::string name;
    };
    // The name is kept exactly as written. Keys may come in any order, the empty name is allowed
    // and unknown extra fields are ignored.
    const Case cases[] = {
        {R"({"action":"register","name":"Alice"})", "Alice"},  // lower-casing is the handler's job
        {R"({"name":"","action":"register"})", ""},            // any key order, the empty name
        {R"({"action":"register","name":"Σ","extra":[1,2]})", "Σ"},
    };
    for (const auto& c : cases) {
        auto action = read_page_action(c.frame);
        ASSERT_TRUE(action) << c.frame;
        ASSERT_TRUE(std::holds_alternative<RegisterAction>(*action));
        EXPECT_EQ(std::get<RegisterAction>(*action).name, c.name);
    }
}

TEST(PageAction, ReadsDmWithAParsedPeer) {
    // The inner quotes are JSON escapes in the frame and must come back unescaped. The peer is
    // checked by turning the parsed id back into base58.
    auto action = read_page_action(R"({"action":"dm","peer_id":")" + kPeer + R"(","text":"hi \"you\""})");
    ASSERT_TRUE(action);
    const auto& dm = std::get<DmAction>(*action);
    EXPECT_EQ(dm.peer.to_base58(), kPeer);
    EXPECT_EQ(dm.text, "hi \"you\"");
}

TEST(PageAction, ReadsRoomMessagesWithGlobalAsTheDefaultRoom) {
    struct Case {
        std::string frame;
        std::string room;
    };
    // "chat" reads as the same RoomMessageAction as "room_message". A missing, numeric or null
    // room falls back to "global", but an empty string is kept as the empty room.
    const Case cases[] = {
        {R"({"action":"room_message","room":"dev","text":"t"})", "dev"},
        {R"({"action":"chat","room":"dev","text":"t"})", "dev"},
        {R"({"action":"chat","text":"t"})", "global"},
        {R"({"action":"room_message","room":7,"text":"t"})", "global"},
        {R"({"action":"room_message","room":null,"text":"t"})", "global"},
        {R"({"action":"room_message","room":"","text":"t"})", ""},
    };
    for (const auto& c : cases) {
        auto action = read_page_action(c.frame);
        ASSERT_TRUE(action) << c.frame;
        const auto& room = std::get<RoomMessageAction>(*action);
        EXPECT_EQ(room.room, c.room) << c.frame;
        EXPECT_EQ(room.text, "t");
    }
}

TEST(PageAction, DropsWhatBreaksARule) {
    // Each frame breaks one rule: it is not an object; the action is unknown or differs in case; a
    // required field is missing or of the wrong type; the peer id does not parse; or text follows
    // the object. Unlike room, a null or wrongly typed text drops the whole frame.
    const std::string frames[] = {
        "not json",
        "[]",
        R"("register")",
        "{}",
        R"({"action":"Register","name":"a"})",
        R"({"action":"REGISTER","name":"a"})",
        R"({"action":"join_room","room":"global"})",
        R"({"action":1,"name":"a"})",
        R"({"action":"register"})",
        R"({"action":"register","name":5})",
        R"({"action":"dm","peer_id":"not-a-peer","text":"x"})",
        R"({"action":"dm","peer_id":")" + kPeer + R"("})",
        R"({"action":"dm","text":"x"})",
        R"({"action":"dm","peer_id":")" + kPeer + R"(","text":null})",
        R"({"action":"chat","room":"a"})",
        R"({"action":"room_message","text":["x"]})",
        R"({"action":"register","name":"a"} trailing)",
    };
    for (const auto& frame : frames) EXPECT_FALSE(read_page_action(frame)) << frame;
}

}  // namespace
}  // namespace vorn
