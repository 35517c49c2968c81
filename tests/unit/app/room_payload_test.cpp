// The room payload between nodes: its exact form, and which payloads count as one.
#include "app/protocol/room_payload.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using Json = nlohmann::json;

// Copies each byte into a char one for one, with no decoding, so the writer's output can be
// compared as text.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<std::uint8_t> bytes_of(std::string_view text) { return std::vector<std::uint8_t>(text.begin(), text.end()); }

// The writer's exact bytes: no spaces, keys in alphabetical order with "type" last, and an absent
// name written as JSON null. Quote and newline are escaped, but '/' is left as it is.
TEST(RoomPayload, IsWrittenCompactWithSortedKeys) {
    EXPECT_EQ(text_of(write_room_payload("global", "12D3KooWSelf", std::string("alice"), "hi/\"there\"\n")),
              R"({"room":"global","sender":"12D3KooWSelf","sender_name":"alice","text":"hi/\"there\"\n","type":"room_msg"})");
    // Empty room, sender and text still appear as keys; nothing is left out for being empty.
    EXPECT_EQ(text_of(write_room_payload("r", "s", std::nullopt, "")),
              R"({"room":"r","sender":"s","sender_name":null,"text":"","type":"room_msg"})");
}

// The members come back as Json values, not strings, so each is compared against a Json; the
// non-ASCII text survives the round trip unchanged.
TEST(RoomPayload, ReadsBackWhatIsWritten) {
    auto read = read_room_payload(write_room_payload("dev", "s", std::string("bob"), "é"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->room, Json("dev"));
    EXPECT_EQ(read->sender_name, Json("bob"));
    EXPECT_EQ(read->text, Json("é"));
}

// Only "type" has to be present and right. Any missing member reads as null, and a non-string
// member is kept as whatever JSON value it is.
TEST(RoomPayload, TakesMembersAsTheValuesTheyAreAndNullWhenMissing) {
    auto only_type = read_room_payload(bytes_of(R"({"type":"room_msg"})"));
    ASSERT_TRUE(only_type);
    EXPECT_TRUE(only_type->room.is_null());
    EXPECT_TRUE(only_type->sender_name.is_null());
    EXPECT_TRUE(only_type->text.is_null());

    // Whitespace around the object is accepted; a number room and an object text are taken as they
    // are, without being rejected or converted.
    auto numbered = read_room_payload(bytes_of(R"( {"room":7,"text":{"a":[1]},"type":"room_msg"} )"));
    ASSERT_TRUE(numbered);
    EXPECT_EQ(numbered->room, Json(7));
    EXPECT_TRUE(numbered->sender_name.is_null());
    EXPECT_EQ(numbered->text, Json::parse(R"({"a":[1]})"));
}

// Each of these must read as no payload: "type" that differs in case or spacing or is not a
// string, a top level that is not an object, no "type" at all, text after the object, extra bytes
// before it, and empty input.
TEST(RoomPayload, AnythingElseIsNoRoomPayload) {
    const char* payloads[] = {
        "hello",
        R"({"type":"ROOM_MSG"})",
        R"({"type":"room_msg "})",
        R"({"type":["room_msg"]})",
        R"(["room_msg"])",
        R"("room_msg")",
        R"({"room":"r"})",
        R"({"type":"room_msg"} trailing)",
        "\xEF\xBB\xBF{\"type\":\"room_msg\"}",
        "",
    };
    // The payload text is streamed into the failure message so a failing case can be identified.
    for (const char* p : payloads) EXPECT_FALSE(read_room_payload(bytes_of(p))) << p;
    // A 0xFF byte, which never occurs in UTF-8, inside a key must also be rejected and not read
    // past.
    EXPECT_FALSE(read_room_payload(std::vector<std::uint8_t>{'{', '"', 0xff, '"', ':', '1', '}'}));
}

}  // namespace
}  // namespace vorn
