// The application's JSON text: compact, keys in byte order, exactly the allowed
// escapes; and the strict whole-text reader.
#include "app/protocol/json_text.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

using Json = nlohmann::json;

TEST(JsonText, EscapesExactlyTheRequiredCharacters) {
    struct Case {
        std::string input;
        std::string written;
    };
    // The 0xFF byte is not valid UTF-8 and comes out as EF BF BD, the UTF-8 of U+FFFD. The
    // solidus, DEL and well-formed non-ASCII pass unchanged. The explicit length 4 keeps the
    // leading NUL, where a plain literal would end.
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"quote\" back\\slash", R"("quote\" back\\slash")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f\x0b", 4), R"("\u0000\u0001\u001f\u000b")"},
        {"a/b", R"("a/b")"},                       // the solidus stays
        {"\x7f", "\"\x7f\""},                      // DEL is not below 0x20
        {"Σίσυφος 😀", "\"Σίσυφος 😀\""},          // non-ASCII as itself
        {"bad \xff byte", "\"bad \xEF\xBF\xBD byte\""},  // ill-formed UTF-8 repaired
    };
    for (const auto& c : cases) {
        std::string out;
        append_json_string(out, c.input);
        EXPECT_EQ(out, c.written);
    }
}

// Keys inserted out of order come out sorted by byte value, with no spaces: "a" before "a_z"
// before "b" before "type", and inside a_z, "Z" (0x5A) before "_" (0x5F) before "z" (0x7A).
TEST(JsonText, WritesCompactlyWithKeysInByteOrder) {
    Json value = Json::object();
    value["type"] = "x";
    value["b"] = Json::array({1, -2, true, nullptr, 1.5});
    value["a_z"] = Json::object({{"z", 1}, {"Z", 2}, {"_", 3}});
    value["a"] = "";
    EXPECT_EQ(to_json_text(value), R"({"a":"","a_z":{"Z":2,"_":3,"z":1},"b":[1,-2,true,null,1.5],"type":"x"})");
    EXPECT_EQ(to_json_text(Json::object()), "{}");
    EXPECT_EQ(to_json_text(Json::array()), "[]");
}

TEST(JsonText, WritesDeeplyNestedValuesWithoutRecursing) {
    // 200000 nested empty arrays, 400000 bytes in all. The reader must accept that depth, and the
    // writer must give back the identical text.
    const int depth = 200000;
    std::string text(depth, '[');
    text.append(depth, ']');
    auto value = parse_json_text(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(to_json_text(*value), text);
}

TEST(JsonText, ReadsOnlyOneWholeJsonText) {
    struct Case {
        std::string text;
        bool ok;
    };
    // Accepted only when one JSON value fills the text, apart from surrounding whitespace; a lone
    // string counts. A byte-order mark, a comment, single quotes, a trailing comma, ill-formed
    // UTF-8, a second value and the empty text are all refused.
    const Case cases[] = {
        {R"({"a":1})", true},
        {" \t\r\n{\"a\":1} \n", true},
        {"\"just a string\"", true},
        {R"({"a":1} x)", false},      // trailing characters
        {R"({"a":1}{"b":2})", false},
        {"\xEF\xBB\xBF{}", false},    // byte-order mark
        {"{\"a\":\"\xff\"}", false},  // ill-formed UTF-8
        {"{'a':1}", false},
        {"", false},
        {"// c\n{}", false},          // no comments
        {"[1,]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_json_text(c.text).has_value(), c.ok) << c.text;
}

}  // namespace
}  // namespace vorn
