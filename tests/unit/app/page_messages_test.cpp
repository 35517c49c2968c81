// Every application message, byte for byte.
#include "app/protocol/page_messages.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using Json = nlohmann::json;

TEST(PageMessages, AreWrittenByteForByte) {
    struct Case {
        std::string written;
        std::string expected;
    };
    const Case cases[] = {
        {identity_message("12D3KooWSelf", std::nullopt), R"({"name":null,"peer_id":"12D3KooWSelf","type":"identity"})"},
        {identity_message("P", std::string("σ")), R"({"name":"σ","peer_id":"P","type":"identity"})"},
        {peer_discovered_message("P", "d"), R"({"display":"d","peer_id":"P","type":"peer_discovered"})"},
        {peer_renamed_message("P", "a.vorn"), R"({"display":"a.vorn","peer_id":"P","type":"peer_renamed"})"},
        {peer_disconnected_message("P"), R"({"peer_id":"P","type":"peer_disconnected"})"},
        {room_message_message(Json("r"), "S", Json(nullptr), Json("t\u0001")),
         R"({"room":"r","sender":"S","sender_name":null,"text":"t\u0001","type":"room_message"})"},
        {dm_received_message("12D3KooWAbcdefgh", "x\\y"),
         R"({"from":"12D3KooWAbcdefgh","from_name":"12D3KooWAbcd","text":"x\\y","type":"dm_received"})"},
        {dm_sent_message("a/b"), R"({"text":"a/b","type":"dm_sent"})"},
        {name_registered_message(""), R"({"name":"","type":"name_registered"})"},
        {name_resolved_message("n", "P"), R"({"name":"n","peer_id":"P","type":"name_resolved"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);
}

// short_peer_text keeps the first 12 characters, so the 5-character "short" stays whole. The
// unnamed display appends "..." even when nothing was cut, and a named peer gets ".vorn" appended.
TEST(PageMessages, PeerDisplayTexts) {
    EXPECT_EQ(short_peer_text("12D3KooWAbcdefgh"), "12D3KooWAbcd");
    EXPECT_EQ(short_peer_text("short"), "short");
    EXPECT_EQ(unnamed_peer_display("12D3KooWAbcdefgh"), "12D3KooWAbcd...");
    EXPECT_EQ(unnamed_peer_display("short"), "short...");
    EXPECT_EQ(named_peer_display("Alice"), "Alice.vorn");
}

}  // namespace
}  // namespace vorn
