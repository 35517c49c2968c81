// Name record: key, creation, JSON writer and the strict JSON reader.
#include "core/name_record.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace vorn {
namespace {

// Reinterprets the string's characters as unsigned bytes without copying; the span points into s,
// so it is only valid while the viewed text lives, which holds because each caller hands it
// straight to the decoder.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Renders each byte as two lower-case hex digits, so a 32-byte key compares against a 64-character
// literal; buf has room for the two digits plus the NUL that snprintf writes.
std::string hex(std::span<const std::uint8_t> b) {
    std::string out;
    char buf[3];
    for (auto x : b) {
        std::snprintf(buf, sizeof buf, "%02x", x);
        out += buf;
    }
    return out;
}

// Turns a failed encode into a non-fatal test failure carrying the error's description and returns
// empty text, so the calling test goes on and fails again on its own comparison instead of
// dereferencing an empty result.
std::string encode_text(const NameRecord& r) {
    auto bytes = encode_name_record(r);
    EXPECT_TRUE(bytes) << bytes.error().describe();
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// Decodes straight from the text's bytes; the text must outlive the call, since bytes_of copies
// nothing.
p2p::Result<NameRecord> decode_text(std::string_view text) { return decode_name_record(bytes_of(text)); }

// 2023-11-14T22:13:20Z and 2024-06-12T12:00:00.5Z
constexpr UtcDateTime kRegistered{1'700'000'000, 0};
// Half a second of nanos, so the writer has to emit a fraction; kSampleJson shows it as three
// digits, .500.
constexpr UtcDateTime kRefreshed{1'718'193'600, 500'000'000};

// Signature bytes 1, 0 and 255 cover a zero and the top byte value.
NameRecord sample() { return NameRecord{"alice", "12D3KooWPeer", kRegistered, kRefreshed, {1, 0, 255}}; }

// Exactly what the writer gives for sample(): no white space, fields in declaration order, both
// times in Z form and the signature as an array of decimal numbers.
constexpr std::string_view kSampleJson =
    R"({"name":"alice","peer_id":"12D3KooWPeer","registered":"2023-11-14T22:13:20Z",)"
    R"("last_refreshed":"2024-06-12T12:00:00.500Z","signature":[1,0,255]})";

// Three spellings of one name give one digest, so the name is lower-cased before hashing; the two
// space cases show it is not trimmed. Each expected digest is a fixed literal, so any change to
// how the key is built fails here.
TEST(NameRecordKey, IsSha256OfPrefixAndLowerCasedName) {
    const std::string alice = "8c3dc03180ddcaf6d8ccd0a8a23975d52cf2719e0d195aaf272dd4dc8b3f924f";
    EXPECT_EQ(hex(name_record_key("Alice")), alice);
    EXPECT_EQ(hex(name_record_key("alice")), alice);
    EXPECT_EQ(hex(name_record_key("ALICE")), alice);
    EXPECT_EQ(hex(name_record_key("")), "812db574b5b0e1e9d735b6813eb1b9beab210054c297099270c0c4168ae27de7");
    EXPECT_NE(name_record_key(" alice"), name_record_key("alice"));
    EXPECT_NE(name_record_key("alice "), name_record_key("alice"));
    // ΟΔΟΣ ends in a final sigma: the key is that of "vorn/name/οδος".
    EXPECT_EQ(hex(name_record_key("\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3")),
              "189b9041b18975e59ced76870adaf126795e7224bb7f8c9d9323d434dedc2d97");
}

// create lower-cases the whole name, ASCII or not, gives both times the same stamp and leaves the
// signature empty; the year check rules out a zero or fixed early stamp.
TEST(NameRecordCreate, LowerCasesAndStampsOnce) {
    const NameRecord r = NameRecord::create("ΟΔΟΣ Alice", "12D3KooWPeer");
    EXPECT_EQ(r.name, "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82 alice");
    EXPECT_EQ(r.peer_id, "12D3KooWPeer");
    EXPECT_EQ(r.registered, r.last_refreshed);
    EXPECT_TRUE(r.signature.empty());
    EXPECT_GE(to_civil(r.registered).year, 2024);
    const std::string json = encode_text(r);
    // An empty signature is written as [] directly before the closing brace, so it is the last
    // field.
    EXPECT_NE(json.find(R"("signature":[]})"), std::string::npos) << json;
    // Lower-casing can change the byte length: two input bytes here come back as three. The next
    // case takes the same capital that ends the name above and expects a different lower-case form
    // from the one it got at the end of that word, so the mapping depends on where the letter
    // stands.
    EXPECT_EQ(NameRecord::create("\xC4\xB0", "p").name, "i\xCC\x87");
    EXPECT_EQ(NameRecord::create("\xCE\xA3", "p").name, "\xCF\x83");
}

// Fraction digits come in groups of three, trimmed to the shortest exact group: 500'000'000 ns
// gives .500, 1'000 ns gives .000001, 100 ns needs all nine digits, and zero nanos writes no
// fraction at all.
TEST(NameRecordEncode, WritesCompactFieldsInOrder) {
    EXPECT_EQ(encode_text(sample()), kSampleJson);

    NameRecord r = sample();
    r.signature.clear();
    const std::int64_t base = kRegistered.seconds;
    struct Case {
        UtcDateTime t;
        const char* text;
    };
    const Case times[] = {
        {{base, 0}, "2023-11-14T22:13:20Z"},
        {{base, 500'000'000}, "2023-11-14T22:13:20.500Z"},
        {{base, 1'000}, "2023-11-14T22:13:20.000001Z"},
        {{base, 100}, "2023-11-14T22:13:20.000000100Z"},
    };
    for (const Case& c : times) {
        // Both times take the same value, so one text fills both places in the expected JSON.
        r.registered = r.last_refreshed = c.t;
        EXPECT_EQ(encode_text(r), std::string(R"({"name":"alice","peer_id":"12D3KooWPeer","registered":")") +
                                      c.text + R"(","last_refreshed":")" + c.text + R"(","signature":[]})");
    }
}

TEST(NameRecordEncode, EscapesOnlyWhatJsonRequires) {
    NameRecord r = sample();
    // The explicit length of 21 keeps the final NUL in the name; built from the literal alone, the
    // string would end before it.
    r.name = std::string("q\"b\\s/\x1f\x01\b\t\n\f\r\x7f\xC3\xA9\xF0\x9F\x98\x80\0", 21);
    const std::string json = encode_text(r);
    const std::string expected_name = R"("q\"b\\s/\u001f\u0001\b\t\n\f\r)" "\x7f\xC3\xA9\xF0\x9F\x98\x80" R"(\u0000")";
    EXPECT_NE(json.find("{\"name\":" + expected_name + ","), std::string::npos) << json;
    // Reading the escaped text back must give the same record, NUL included.
    auto back = decode_text(json);
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, r);
}

// Names or peer ids that are not valid UTF-8, and a nanos value of a full second, make encoding
// fail instead of writing text.
TEST(NameRecordEncode, RefusesRecordsWithoutAJsonForm) {
    NameRecord bad_text = sample();
    bad_text.name = "\xFF";
    EXPECT_FALSE(encode_name_record(bad_text));
    NameRecord bad_peer = sample();
    bad_peer.peer_id = "\xC3";
    EXPECT_FALSE(encode_name_record(bad_peer));
    NameRecord bad_time = sample();
    // nanos must stay below 1'000'000'000; this is the first value out of range.
    bad_time.last_refreshed.nanos = 1'000'000'000;
    EXPECT_FALSE(encode_name_record(bad_time));
}

// create has already lower-cased the name, so the comparison is against stored content, and the
// peer id need not look like a real one. Signature values 9/10 and 99/100 sit on the one-, two-
// and three-digit edges of the decimal writer.
TEST(NameRecordDecode, RoundTripsTheWritersOutput) {
    NameRecord r = NameRecord::create("Zo\xC3\xAB \"Q\"", "not-a-peer-id");
    r.signature = {0, 9, 10, 99, 100, 255};
    auto back = decode_text(encode_text(r));
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, r);

    NameRecord far = sample();
    // Times beyond four-digit years, including negative seconds with a nonzero nanos part, must
    // survive the round trip too.
    far.registered = {-62'167'222'800, 7};  // -0001-12-31T23:00:00.000000007Z
    far.last_refreshed = {253'402'300'800, 0};  // +10000-01-01T00:00:00Z
    back = decode_text(encode_text(far));
    ASSERT_TRUE(back) << back.error().describe();
    EXPECT_EQ(*back, far);
}

// The reader takes surrounding and inner JSON white space and keys in any order, and it ignores
// unknown keys even when they repeat or differ from a field name only in case. The offset cases
// name the same instant: 00:13:20 the next day at +02:00 minus two hours, and 20:13:20 at -02:00
// plus two hours, both give the sample's 22:13:20 Z.
TEST(NameRecordDecode, AcceptsEveryAllowedForm) {
    const NameRecord expected = sample();
    const std::string tail = R"("last_refreshed":"2024-06-12T12:00:00.500Z","signature":[1,0,255]})";
    const std::string head = R"({"name":"alice","peer_id":"12D3KooWPeer",)";
    const std::string cases[] = {
        std::string(kSampleJson),
        " \t\r\n" + std::string(kSampleJson) + " \n\t\r",
        R"({"signature":[1,0,255],"last_refreshed":"2024-06-12T12:00:00.5Z",)"
        R"("registered":"2023-11-14T22:13:20Z","peer_id":"12D3KooWPeer","name":"alice"})",
        R"({ "name" : "alice" , "peer_id":"12D3KooWPeer","registered":"2023-11-14T22:13:20Z",)"
        R"("last_refreshed":"2024-06-12T12:00:00.500Z","signature":[ 1 , 0 , 255 ] })",
        // Unknown keys with any well-formed value, nested or repeated.
        R"({"extra":{"a":[1,{"b":null}],"c":"}"},"name":"alice","extra":-1.5e+3,"Name":"X",)"
        R"("peer_id":"12D3KooWPeer","x":[],"y":{},"z":true,"w":false,"registered":"2023-11-14T22:13:20Z",)" + tail,
        // A key escape that decodes to a field name is that field.
        R"({"na\u006de":"alice","peer_id":"12D3KooWPeer","registered":"2023-11-14T22:13:20Z",)" + tail,
        // Date-time variants.
        head + R"("registered":"2023-11-14 22:13:20z",)" + tail,
        head + R"("registered":"2023-11-14t22:13:20UTC",)" + tail,
        head + R"("registered":"2023-11-15T00:13:20+02:00",)" + tail,
        head + R"("registered":"2023-11-14T20:13:20-02:00",)" + tail,
        head + R"("registered":"2023-11-14T22:13:20Z ",)" + tail,
        head + R"("registered":"2023-11-14T22:13:20.000Z",)" + tail,
        head + R"("registered":"2023-11-14T22:13:20 utc\t",)" + tail,
        // The array form.
        R"(["alice","12D3KooWPeer","2023-11-14T22:13:20Z","2024-06-12T12:00:00.500Z",[1,0,255]])",
        R"([ "alice" , "12D3KooWPeer" , "2023-11-14T22:13:20Z" , "2024-06-12T12:00:00.5Z" , [1,0,255] ] )",
    };
    // Every form must give exactly sample(); .5Z and .500Z both mean 500'000'000 nanos.
    for (const std::string& text : cases) {
        auto r = decode_text(text);
        ASSERT_TRUE(r) << text << "\n" << r.error().describe();
        EXPECT_EQ(*r, expected) << text;
    }
}

// Second 60 is read as second 0 of the next minute: 1'483'228'800 is 17'167 × 86'400, a day
// boundary, and the half second is kept on top.
TEST(NameRecordDecode, TakesALeapSecondAsTheFollowingSecond) {
    auto r = decode_text(R"({"name":"alice","peer_id":"12D3KooWPeer","registered":"2016-12-31T23:59:60Z",)"
                         R"("last_refreshed":"2016-12-31T23:59:60.5Z","signature":[]})");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->registered, (UtcDateTime{1'483'228'800, 0}));  // 2017-01-01T00:00:00Z
    EXPECT_EQ(r->last_refreshed, (UtcDateTime{1'483'228'800, 500'000'000}));
}

TEST(NameRecordDecode, KeepsContentAsStored) {
    auto r = decode_text(R"({"name":"ALICE \u00c9","peer_id":"","registered":"2023-11-14T22:13:20Z",)"
                         R"("last_refreshed":"2023-11-14T22:13:20Z","signature":[]})");
    ASSERT_TRUE(r) << r.error().describe();
    EXPECT_EQ(r->name, "ALICE \xC3\x89");
    EXPECT_EQ(r->peer_id, "");
    EXPECT_TRUE(r->signature.empty());

    auto emoji = decode_text(R"(["\ud83d\ude00\/","p","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z",[]])");
    ASSERT_TRUE(emoji) << emoji.error().describe();
    EXPECT_EQ(emoji->name, "\xF0\x9F\x98\x80/");
}

// Each case needs its reason as a substring of the error, and every error has to name a position.
// A duplicate key is caught as soon as the key is read, before its colon or value, and also when
// it is written with an escape. The first missing field is reported in declaration order, and a
// leading zero ends the number, so the next digit is a syntax error. Signature items must be
// integer literals from 0 to 255, so -0, 1.0 and 1e2 fail too. In the array form, too few items
// report their count and a sixth is trailing text.
TEST(NameRecordDecode, RefusesEveryOtherForm) {
    const std::string head = R"({"name":"alice","peer_id":"12D3KooWPeer","registered":"2023-11-14T22:13:20Z",)"
                             R"("last_refreshed":"2023-11-14T22:13:20Z",)";
    const std::string good = head + R"("signature":[]})";
    struct Case {
        std::string text;
        const char* reason;  // a part of the error text
    };
    const Case cases[] = {
        {"", "EOF while parsing a value"},
        {" \n ", "EOF while parsing a value"},
        {"\xEF\xBB\xBF" + good, "expected value"},
        {"\"alice\"", "invalid type: a string"},
        {"42", "invalid type: a number"},
        {"null", "invalid type: null"},
        {"x", "expected value"},
        {"\f" + good, "expected value"},                        // form feed is no JSON white space
        {good + "x", "trailing characters"},
        {good + " {}", "trailing characters"},
        {good + "\f", "trailing characters"},
        {good.substr(0, good.size() - 1), "EOF while parsing an object"},
        // Fields.
        {R"({"name":"a","name":"a"})", "duplicate field `name`"},
        {R"({"name":"a","name":5})", "duplicate field `name`"},
        {R"({"name":"a","name")", "duplicate field `name`"},         // found before the colon
        {R"({"signature":[],"signature":[1]})", "duplicate field `signature`"},
        {R"({"name":"a","n\u0061me":"a"})", "duplicate field `name`"},
        {"{}", "missing field `name`"},
        {R"({"peer_id":"p","name":"a"})", "missing field `registered`"},
        {head + "\"x\":1}", "missing field `signature`"},
        {R"({"name":5})", "invalid type: a number"},
        {R"({"name":null})", "invalid type: null"},
        {R"({"name":"a","peer_id":{}})", "invalid type: an object"},
        {R"({"name":"a","peer_id":"p","registered":1700000000})", "invalid type: a number"},
        {R"({"name":"a","peer_id":"p","registered":"yesterday"})", "invalid date-time"},
        {R"({"name":"a","peer_id":"p","registered":"2023-11-14T22:13:20"})", "invalid date-time"},
        {R"({"name":"a","peer_id":"p","registered":"2023-11-14T22:13:20Z!"})", "invalid date-time"},
        {R"({"name":"a","peer_id":"p","registered":"2023-11-14T22:13:20+24:00"})", "invalid date-time"},
        // Syntax.
        {head + R"("signature":[],})", "trailing comma"},
        {head + R"("signature":[] "x":1})", "expected `,` or `}`"},
        {R"({"name" "a"})", "expected `:`"},
        {R"({name:"a"})", "key must be a string"},
        {R"({"name":"a",})", "trailing comma"},
        {R"({"x":[1,]})", "trailing comma"},
        {R"({"x":{"a":1,}})", "trailing comma"},
        {R"({"x":[1 2]})", "expected `,` or `]`"},
        {R"({"x":01})", "expected `,` or `}`"},
        {R"({"x":1.})", "invalid number"},
        {R"({"x":-})", "invalid number"},
        {R"({"x":tru})", "expected ident"},
        {R"({"x":"\q"})", "invalid escape"},
        {R"({"x":"\ud800"})", "lone leading surrogate"},
        {R"({"x":"\udc00"})", "lone trailing surrogate"},
        {"{\"x\":\"a\tb\"}", "control character"},
        {"{\"name\":\"\xC3\"}", "invalid unicode code point"},
        {"{\"x\":\"\xED\xA0\x80\"}", "invalid unicode code point"},
        {R"({"x":[}})", "expected value"},
        {R"({"x":})", "expected value"},
        // Signature.
        {head + R"("signature":""})", "invalid type: a string"},
        {head + R"("signature":{}})", "invalid type: an object"},
        {head + R"("signature":[256]})", "invalid value"},
        {head + R"("signature":[1000]})", "invalid value"},
        {head + R"("signature":[99999999999999999999999]})", "invalid value"},
        {head + R"("signature":[-1]})", "negative"},
        {head + R"("signature":[-0]})", "negative"},
        {head + R"("signature":[1.0]})", "floating point"},
        {head + R"("signature":[1e2]})", "floating point"},
        {head + R"("signature":[-0.0]})", "floating point"},
        {head + R"("signature":[1,"2"]})", "invalid type: a string"},
        {head + R"("signature":[true]})", "invalid type: a boolean"},
        {head + R"("signature":[[1]]})", "invalid type: an array"},
        {head + R"("signature":[1,]})", "trailing comma"},
        {head + R"("signature":[01]})", "expected `,` or `]`"},
        // Array form.
        {"[]", "invalid length 0, expected 5 elements"},
        {R"(["a"])", "invalid length 1, expected 5 elements"},
        {R"(["a","p","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z"])", "invalid length 4, expected 5 elements"},
        {R"(["a","p","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z",[],1])", "trailing characters"},
        {R"(["a","p","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z",[],])", "trailing comma"},
        {R"(["a","p","2023-11-14T22:13:20Z",])", "trailing comma"},
        {R"(["a" "p"])", "expected `,` or `]`"},
        {R"([1,"p","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z",[]])", "invalid type: a number"},
        {R"(["a","p","2023-11-14T22:13:20Z","2023-11-14T22:13:20Z",[])", "EOF while parsing a list"},
    };
    for (const Case& c : cases) {
        auto r = decode_text(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_NE(r.error().describe().find(c.reason), std::string::npos)
            << c.text << "\n  got: " << r.error().describe() << "\n  want: " << c.reason;
        EXPECT_NE(r.error().describe().find(" at line "), std::string::npos) << r.error().describe();
    }
}

TEST(NameRecordDecode, ErrorNamesLineAndColumn) {
    auto r = decode_text("{\n  \"name\": \"a\",\n  \"name\": \"b\"\n}");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().describe(), "duplicate field `name` at line 3 column 9");
}

// Unknown values are skipped with a bounded depth: exactly kMaxSkipDepth nested arrays pass, and
// one more reports the recursion limit. The two huge inputs are also cut off, so only failure is
// checked, not which error wins.
TEST(NameRecordDecode, BoundsTheNestingOfSkippedValues) {
    const std::string head = R"({"name":"alice","peer_id":"12D3KooWPeer","registered":"2023-11-14T22:13:20Z",)"
                             R"("last_refreshed":"2023-11-14T22:13:20Z","signature":[],"x":)";
    // Builds depth opening and closing brackets as the value of an unknown key placed after every
    // field.
    auto nested = [&](std::size_t depth) {
        return head + std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    EXPECT_TRUE(decode_text(nested(JsonCursor::kMaxSkipDepth)));
    auto too_deep = decode_text(nested(JsonCursor::kMaxSkipDepth + 1));
    ASSERT_FALSE(too_deep);
    EXPECT_NE(too_deep.error().describe().find("recursion limit"), std::string::npos);
    // Hostile depth ends with an error, not a crash.
    EXPECT_FALSE(decode_text(head + std::string(1'000'000, '[')));
    std::string objects = head;
    // Each round opens an object and a key, so here the depth comes from objects rather than
    // arrays.
    for (int i = 0; i < 100'000; ++i) objects += R"({"a":)";
    EXPECT_FALSE(decode_text(objects));
}

}  // namespace
}  // namespace vorn
