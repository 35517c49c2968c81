// Byte forms, acceptance rules and errors of the direct-message records.
#include "core/dm_record.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

namespace vorn {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "A5 64 66" → bytes; spaces are ignored.
Bytes hex(std::string_view text) {
    // high holds a pending first hex digit, or -1 if none; other characters are skipped, and a
    // last unpaired digit is dropped. For example "A5 64" gives 0xA5 then 0x64.
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

// Joins the parts in the order given.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Parses the item once and appends it times times; repeat("81", 3) gives 81 81 81.
Bytes repeat(std::string_view item, int times) {
    Bytes one = hex(item), out;
    for (int i = 0; i < times; ++i) out.insert(out.end(), one.begin(), one.end());
    return out;
}

// A short text string (key or value) in CBOR.
Bytes text(std::string_view s) {
    // The head 0x60 + length is only a valid text head for lengths 0 to 23; "abc" becomes 0x63 and
    // its three bytes.
    Bytes out(s.begin(), s.end());
    out.insert(out.begin(), static_cast<std::uint8_t>(0x60 + s.size()));
    return out;
}

// Key and value of one pair.
Bytes pair(std::string_view key, const Bytes& value) { return cat({text(key), value}); }

// The full encoding of kRequest, 61 bytes, that the encoder must match byte for byte.
const Bytes kRequestExample = hex(
    "A5 64 66 72 6F 6D 63 61 62 63 67 70 61 79 6C 6F 61 64 82 18 68 18 69 69 74 69 6D 65 73 74 61 "
    "6D 70 1A 65 53 F1 00 69 73 69 67 6E 61 74 75 72 65 80 68 6D 73 67 5F 74 79 70 65 62 64 6D");
// The full encoding of kResponse, 43 bytes; its last two bytes are the status.
const Bytes kResponseExample = hex(
    "A4 68 61 63 63 65 70 74 65 64 F5 67 70 61 79 6C 6F 61 64 80 6C 63 6F 6E 74 65 6E 74 5F 74 79 "
    "70 65 60 66 73 74 61 74 75 73 18 C8");

// Fields in order: from, payload, timestamp, signature, msg_type.
const DmRequest kRequest{"abc", {'h', 'i'}, 1'700'000'000, {}, "dm"};
const DmResponse kResponse{true, {}, "", 200};

// Pairs of the example request, for building variants of it.
const Bytes kFrom = pair("from", text("abc"));
// 'h' and 'i' are both above 23, so each element is 0x18 followed by the byte.
const Bytes kPayload = pair("payload", hex("82 18 68 18 69"));
// 1,700,000,000 is above 65535 and below 2^32, so it takes the 0x1A head and four bytes.
const Bytes kTimestamp = pair("timestamp", hex("1A 65 53 F1 00"));
const Bytes kSignature = pair("signature", hex("80"));
const Bytes kMsgType = pair("msg_type", text("dm"));

// Map of six pairs: the example's five with one extra pair after payload, used to build
// duplicate-key inputs.
Bytes request_with(const Bytes& extra_pair) {
    return cat({hex("A6"), kFrom, kPayload, extra_pair, kTimestamp, kSignature, kMsgType});
}

Bytes encode(const DmRequest& r) {
    Bytes out;
    EXPECT_TRUE(encode_dm_request(r, out).ok());
    return out;
}

Bytes encode(const DmResponse& r) {
    Bytes out;
    EXPECT_TRUE(encode_dm_response(r, out).ok());
    return out;
}

// What a decode must give: a record, or an error kind (and, for the two
// message errors, the exact message).
template <class Record>
struct Expect {
    // Either the record the decode must return or the error code it must fail with.
    std::variant<Record, DmDecodeError> outcome;
    std::string message = {};
};

template <class Record>
struct Case {
    const char* name;
    Bytes input;
    Expect<Record> expect;
};

template <class Record, class Decode>
void check(const Case<Record>& c, Decode decode) {
    SCOPED_TRACE(c.name);
    auto got = decode(std::span<const std::uint8_t>(c.input));
    // On an expected record the decode must succeed and match the whole record, not only the field
    // under test.
    if (const auto* record = std::get_if<Record>(&c.expect.outcome)) {
        ASSERT_TRUE(got.ok()) << got.error().describe();
        EXPECT_EQ(*got, *record);
        return;
    }
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().code(), std::get<DmDecodeError>(c.expect.outcome)) << got.error().describe();
    if (!c.expect.message.empty()) {
        EXPECT_EQ(got.error().message(), c.expect.message);
    }
}

DmRequest request_from(std::string from) {
    DmRequest r = kRequest;
    r.from = std::move(from);
    return r;
}

// Checks the encoder's field order and the shortest forms on known bytes, and pins the lengths so
// a change to a constant shows up.
TEST(DmRecord, ExamplesEncodeByteForByte) {
    EXPECT_EQ(encode(kRequest), kRequestExample);
    EXPECT_EQ(kRequestExample.size(), 61u);
    EXPECT_EQ(encode(kResponse), kResponseExample);
    EXPECT_EQ(kResponseExample.size(), 43u);
}

TEST(DmRecord, ExamplesDecode) {
    auto request = decode_dm_request(kRequestExample);
    ASSERT_TRUE(request.ok()) << request.error().describe();
    EXPECT_EQ(*request, kRequest);
    auto response = decode_dm_response(kResponseExample);
    ASSERT_TRUE(response.ok()) << response.error().describe();
    EXPECT_EQ(*response, kResponse);
}

// Encoders append after existing bytes and never clear the output, so several records can be built
// in one buffer.
TEST(DmRecord, EncodeAppendsToExistingBytes) {
    Bytes out{0xAA, 0xBB};
    ASSERT_TRUE(encode_dm_request(kRequest, out).ok());
    EXPECT_EQ(out, cat({hex("AA BB"), kRequestExample}));
    ASSERT_TRUE(encode_dm_response(kResponse, out).ok());
    EXPECT_EQ(out, cat({hex("AA BB"), kRequestExample, kResponseExample}));
}

// Each integer takes the shortest head: 0 to 23 fit in the head byte, 24 takes 0x18 and a byte,
// 256 takes 0x19 and two bytes, 65536 takes four, 2^32 takes eight. A negative n is written as -1
// - n, so -1 is 0x20, -25 is 0x38 0x18, and the lowest int64 stores 2^63 - 1 after 0x3B.
TEST(DmRecord, WriterUsesShortestHeads) {
    const std::int64_t min = std::numeric_limits<std::int64_t>::min();
    const std::int64_t max = std::numeric_limits<std::int64_t>::max();
    struct TimestampCase {
        std::int64_t value;
        const char* bytes;
    } timestamps[] = {
        {0, "00"},
        {23, "17"},
        {24, "18 18"},
        {256, "19 01 00"},
        {65536, "1A 00 01 00 00"},
        {4'294'967'296, "1B 00 00 00 01 00 00 00 00"},
        {-1, "20"},
        {-24, "37"},
        {-25, "38 18"},
        {min, "3B 7F FF FF FF FF FF FF FF"},
        {max, "1B 7F FF FF FF FF FF FF FF"},
    };
    for (const auto& c : timestamps) {
        SCOPED_TRACE(c.value);
        DmRequest r = kRequest;
        r.timestamp = c.value;
        // Each timestamp variant is also decoded back to show that the shortest form reads as the
        // same value.
        const Bytes expected = cat({hex("A5"), kFrom, kPayload, pair("timestamp", hex(c.bytes)),
                                    kSignature, kMsgType});
        EXPECT_EQ(encode(r), expected);
        auto back = decode_dm_request(expected);
        ASSERT_TRUE(back.ok()) << back.error().describe();
        EXPECT_EQ(back->timestamp, c.value);
    }

    struct StatusCase {
        std::uint16_t status;
        const char* bytes;
    } statuses[] = {{0, "00"}, {23, "17"}, {24, "18 18"}, {200, "18 C8"},
                    {403, "19 01 93"}, {404, "19 01 94"}, {65535, "19 FF FF"}};
    for (const auto& c : statuses) {
        SCOPED_TRACE(c.status);
        DmResponse r = kResponse;
        r.status = c.status;
        // Drops the example's last two bytes, the 0x18 0xC8 that hold 200, and appends the new
        // status; 403 = 0x193 gives 19 01 93.
        Bytes expected(kResponseExample.begin(), kResponseExample.end() - 2);
        const Bytes tail = hex(c.bytes);
        expected.insert(expected.end(), tail.begin(), tail.end());
        EXPECT_EQ(encode(r), expected);
    }

    // Byte-list elements: 0..23 in one byte, 24..255 after 0x18; counts shortest too.
    DmRequest r = kRequest;
    // 0x00 and 0x17 fit in one byte, while 0x18 and 0xFF need 0x18 before them; 24 signature bytes
    // push the list count to 0x98 0x18.
    r.payload = {0x00, 0x17, 0x18, 0xFF};
    r.signature = Bytes(24, 0x01);
    const Bytes expected = cat({hex("A5"), kFrom, pair("payload", hex("84 00 17 18 18 18 FF")),
                                kTimestamp, pair("signature", cat({hex("98 18"), repeat("01", 24)})),
                                kMsgType});
    EXPECT_EQ(encode(r), expected);

    // Text lengths past 23 take a length byte.
    const std::string long_from(300, 'x');
    const Bytes long_text = cat({hex("79 01 2C"), Bytes(long_from.begin(), long_from.end())});
    EXPECT_EQ(encode(request_from(long_from)),
              cat({hex("A5"), text("from"), long_text, kPayload, kTimestamp, kSignature, kMsgType}));
}

// The decoder accepts any key order, indefinite maps, non-shortest counts, unknown keys even when
// repeated, and trailing bytes. Keys match case-sensitively. The first missing field is named in
// the order from, payload, timestamp, signature. A repeated known key is an error even with an
// equal value, and it is reported before its value is read.
TEST(DmRecord, RequestMapForms) {
    // Equal to kRequest because kRequest already has msg_type "dm", the value used when the key is
    // absent.
    DmRequest defaulted = kRequest;  // msg_type absent reads as "dm"
    DmRequest other_type = kRequest;
    other_type.msg_type = "room";
    const std::vector<Case<DmRequest>> cases = {
        {"keys in reverse order", cat({hex("A5"), kMsgType, kSignature, kTimestamp, kPayload, kFrom}),
         {kRequest}},
        {"indefinite map", cat({hex("BF"), kFrom, kPayload, kTimestamp, kSignature, kMsgType, hex("FF")}),
         {kRequest}},
        {"count in one byte", cat({hex("B8 05"), kFrom, kPayload, kTimestamp, kSignature, kMsgType}),
         {kRequest}},
        {"count in eight bytes",
         cat({hex("BB 00 00 00 00 00 00 00 05"), kFrom, kPayload, kTimestamp, kSignature, kMsgType}),
         {kRequest}},
        {"msg_type absent", cat({hex("A4"), kFrom, kPayload, kTimestamp, kSignature}), {defaulted}},
        {"msg_type other", cat({hex("A5"), kFrom, kPayload, kTimestamp, kSignature,
                                pair("msg_type", text("room"))}),
         {other_type}},
        {"bytes after the map", cat({kRequestExample, hex("FF FF 00 A5 63"), Bytes(1000, 0xFF)}),
         {kRequest}},
        {"unrecognised key repeated", cat({hex("A7"), pair("x", hex("01")), kFrom, kPayload,
                                           pair("x", hex("02")), kTimestamp, kSignature, kMsgType}),
         {kRequest}},
        {"key matching is case-sensitive",
         cat({hex("A6"), pair("From", text("zzz")), kFrom, kPayload, kTimestamp, kSignature, kMsgType}),
         {kRequest}},
        {"from and payload missing", cat({hex("A3"), kTimestamp, kSignature, kMsgType}),
         {DmDecodeError::MissingField, "missing field `from`"}},
        {"payload missing", cat({hex("A4"), kFrom, kTimestamp, kSignature, kMsgType}),
         {DmDecodeError::MissingField, "missing field `payload`"}},
        {"timestamp missing", cat({hex("A4"), kFrom, kPayload, kSignature, kMsgType}),
         {DmDecodeError::MissingField, "missing field `timestamp`"}},
        {"signature missing", cat({hex("A4"), kFrom, kPayload, kTimestamp, kMsgType}),
         {DmDecodeError::MissingField, "missing field `signature`"}},
        {"empty map", hex("A0"), {DmDecodeError::MissingField, "missing field `from`"}},
        {"from twice with equal values", request_with(kFrom),
         {DmDecodeError::DuplicateField, "duplicate field `from`"}},
        {"msg_type twice", request_with(kMsgType),
         {DmDecodeError::DuplicateField, "duplicate field `msg_type`"}},
        // The duplicate is reported before its (broken) value is looked at.
        {"duplicate before its value", cat({hex("A2"), kFrom, text("from"), hex("FF")}),
         {DmDecodeError::DuplicateField, "duplicate field `from`"}},
        {"announces more pairs than present",
         cat({hex("A6"), kFrom, kPayload, kTimestamp, kSignature, kMsgType}), {DmDecodeError::EndOfInput}},
        {"indefinite map without break", cat({hex("BF"), kFrom, kPayload, kTimestamp, kSignature}),
         {DmDecodeError::EndOfInput}},
        {"empty input", {}, {DmDecodeError::EndOfInput}},
        {"map count cut off", hex("B9 00"), {DmDecodeError::EndOfInput}},
        {"array instead of map", hex("85"), {DmDecodeError::TypeMismatch}},
        {"integer instead of map", hex("05"), {DmDecodeError::TypeMismatch}},
        {"reserved map head", hex("BC"), {DmDecodeError::TypeMismatch}},
        {"integer key", cat({hex("A6 01 01"), kFrom, kPayload, kTimestamp, kSignature, kMsgType}),
         {DmDecodeError::TypeMismatch}},
        {"byte string key", cat({hex("A1 44 66 72 6F 6D 63 61 62 63")}), {DmDecodeError::TypeMismatch}},
        {"huge map count", hex("BB FF FF FF FF FF FF FF FF"), {DmDecodeError::EndOfInput}},
    };
    for (const auto& c : cases) check(c, decode_dm_request);
}

// Each helper puts the field under test last, so a cut value reaches the end of the input. Payload
// elements must be integers 0 to 255 in the inline or 0x18 form. Text is joined from all its
// chunks before the UTF-8 check. Timestamps take any head length but must fit in int64.
TEST(DmRecord, RequestFieldForms) {
    auto with_payload = [](Bytes payload) {
        DmRequest r = kRequest;
        r.payload = std::move(payload);
        return r;
    };
    auto payload_case = [](const char* name, const char* value, Expect<DmRequest> e) {
        return Case<DmRequest>{
            name, cat({hex("A5"), kFrom, kTimestamp, kSignature, kMsgType, pair("payload", hex(value))}),
            std::move(e)};
    };
    auto from_case = [](const char* name, Bytes value, Expect<DmRequest> e) {
        return Case<DmRequest>{
            name, cat({hex("A5"), kPayload, kTimestamp, kSignature, kMsgType, text("from"), value}),
            std::move(e)};
    };
    auto timestamp_case = [](const char* name, const char* value, Expect<DmRequest> e) {
        return Case<DmRequest>{
            name, cat({hex("A5"), kFrom, kPayload, kSignature, kMsgType, pair("timestamp", hex(value))}),
            std::move(e)};
    };
    // Builds the record that a timestamp case must decode to.
    auto with_timestamp = [](std::int64_t t) {
        DmRequest r = kRequest;
        r.timestamp = t;
        return r;
    };
    // The field under test comes last, so a cut value meets the end of the input.
    const std::vector<Case<DmRequest>> cases = {
        payload_case("indefinite list", "9F 18 68 18 69 FF", {kRequest}),
        payload_case("count in two bytes", "99 00 02 18 68 18 69", {kRequest}),
        payload_case("small value after 0x18", "81 18 05", {with_payload({5})}),
        payload_case("empty list", "80", {with_payload({})}),
        payload_case("empty indefinite list", "9F FF", {with_payload({})}),
        payload_case("element in two-byte head", "81 19 00 05", {DmDecodeError::TypeMismatch}),
        payload_case("element in four-byte head", "81 1A 00 00 00 05", {DmDecodeError::TypeMismatch}),
        payload_case("negative element", "81 20", {DmDecodeError::TypeMismatch}),
        payload_case("nested array element", "81 80", {DmDecodeError::TypeMismatch}),
        payload_case("boolean element", "81 F5", {DmDecodeError::TypeMismatch}),
        payload_case("break inside a definite list", "82 01 FF", {DmDecodeError::TypeMismatch}),
        payload_case("byte string", "42 68 69", {DmDecodeError::TypeMismatch}),
        payload_case("reserved list head", "9C", {DmDecodeError::TypeMismatch}),
        payload_case("element value cut off", "81 18", {DmDecodeError::EndOfInput}),
        payload_case("huge count", "9B FF FF FF FF FF FF FF FF 00", {DmDecodeError::EndOfInput}),
        payload_case("count of 2^32", "9A FF FF FF FF 01 02", {DmDecodeError::EndOfInput}),

        from_case("indefinite text", hex("7F 61 61 61 62 FF"), {request_from("ab")}),
        from_case("empty indefinite text", hex("7F FF"), {request_from("")}),
        from_case("text length in eight bytes", hex("7B 00 00 00 00 00 00 00 03 61 62 63"),
                  {request_from("abc")}),
        from_case("multi-byte UTF-8", hex("65 C3 A9 E2 82 AC"), {request_from("\xC3\xA9\xE2\x82\xAC")}),
        from_case("character split across chunks", hex("7F 61 C3 61 A9 FF"), {request_from("\xC3\xA9")}),
        from_case("byte string instead of text", hex("43 61 62 63"), {DmDecodeError::TypeMismatch}),
        from_case("byte string chunk", hex("7F 41 61 FF"), {DmDecodeError::TypeMismatch}),
        from_case("indefinite chunk", hex("7F 7F FF FF"), {DmDecodeError::TypeMismatch}),
        from_case("reserved text head", hex("7C"), {DmDecodeError::TypeMismatch}),
        from_case("invalid UTF-8", hex("63 C3 28 61"), {DmDecodeError::InvalidText}),
        from_case("overlong encoding", hex("62 C0 AF"), {DmDecodeError::InvalidText}),
        from_case("surrogate", hex("63 ED A0 80"), {DmDecodeError::InvalidText}),
        from_case("above U+10FFFF", hex("64 F4 90 80 80"), {DmDecodeError::InvalidText}),
        from_case("truncated character", hex("62 61 E2"), {DmDecodeError::InvalidText}),
        from_case("invalid joined chunks", hex("7F 61 61 61 FF FF"), {DmDecodeError::InvalidText}),
        from_case("length past the input", hex("7B 00 00 00 01 00 00 00 00 61"), {DmDecodeError::EndOfInput}),
        from_case("huge length", hex("7B FF FF FF FF FF FF FF FF"), {DmDecodeError::EndOfInput}),
        from_case("indefinite text without break", hex("7F 61 61"), {DmDecodeError::EndOfInput}),

        timestamp_case("zero", "00", {with_timestamp(0)}),
        timestamp_case("minus one", "20", {with_timestamp(-1)}),
        timestamp_case("minus 25", "38 18", {with_timestamp(-25)}),
        timestamp_case("non-shortest", "1B 00 00 00 00 00 00 00 05", {with_timestamp(5)}),
        timestamp_case("lowest", "3B 7F FF FF FF FF FF FF FF",
                       {with_timestamp(std::numeric_limits<std::int64_t>::min())}),
        timestamp_case("highest", "1B 7F FF FF FF FF FF FF FF",
                       {with_timestamp(std::numeric_limits<std::int64_t>::max())}),
        timestamp_case("2^63", "1B 80 00 00 00 00 00 00 00", {DmDecodeError::OutOfRange}),
        timestamp_case("-1 - 2^63", "3B 80 00 00 00 00 00 00 00", {DmDecodeError::OutOfRange}),
        timestamp_case("2^64 - 1", "1B FF FF FF FF FF FF FF FF", {DmDecodeError::OutOfRange}),
        timestamp_case("reserved info", "1C", {DmDecodeError::TypeMismatch}),
        timestamp_case("indefinite info", "1F", {DmDecodeError::TypeMismatch}),
        timestamp_case("text", "61 31", {DmDecodeError::TypeMismatch}),
        timestamp_case("float", "FB 00 00 00 00 00 00 00 00", {DmDecodeError::TypeMismatch}),
        timestamp_case("argument cut off", "1A 65 53", {DmDecodeError::EndOfInput}),
    };
    for (const auto& c : cases) check(c, decode_dm_request);
}

// An unknown key's value is skipped whole, nested items included, up to 254 levels of nesting; 255
// levels fail. Only false, true, null, undefined and floats count as known simple items. An error
// found while skipping still fails the whole decode.
TEST(DmRecord, UnrecognisedValuesAreSkipped) {
    struct SkipCase {
        const char* name;
        Bytes value;
        std::optional<DmDecodeError> error;
    } cases[] = {
        {"unsigned in eight bytes", hex("1B 01 02 03 04 05 06 07 08"), {}},
        {"negative", hex("38 FF"), {}},
        {"byte string", hex("43 01 02 03"), {}},
        {"text not UTF-8", hex("62 FF FE"), {}},
        {"indefinite byte string", hex("5F 41 00 42 01 02 FF"), {}},
        {"indefinite text", hex("7F 61 61 FF"), {}},
        {"nested map", hex("A2 61 61 A1 01 02 61 62 83 01 02 03"), {}},
        {"indefinite array", hex("9F 01 9F FF 02 FF"), {}},
        {"indefinite map", hex("BF 61 61 01 FF"), {}},
        {"tagged item", hex("C1 1A 65 53 F1 00"), {}},
        {"tag in eight bytes", hex("DB 00 00 00 00 00 00 00 02 42 01 02"), {}},
        {"half float", hex("F9 3C 00"), {}},
        {"single float", hex("FA 3F 80 00 00"), {}},
        {"double float", hex("FB 3F F0 00 00 00 00 00 00"), {}},
        {"false, true, null, undefined", hex("84 F4 F5 F6 F7"), {}},
        {"arrays 254 deep", cat({repeat("81", 254), hex("00")}), {}},
        {"simple value F8 20", hex("F8 20"), DmDecodeError::UnsupportedItem},
        {"simple value E0", hex("E0"), DmDecodeError::UnsupportedItem},
        {"simple value F3 in an array", hex("81 F3"), DmDecodeError::UnsupportedItem},
        {"reserved FC", hex("FC"), DmDecodeError::UnsupportedItem},
        {"break where an item is expected", hex("FF"), DmDecodeError::UnsupportedItem},
        {"reserved info in unsigned", hex("1C"), DmDecodeError::TypeMismatch},
        {"reserved info in tag", hex("DE"), DmDecodeError::TypeMismatch},
        {"indefinite unsigned", hex("1F"), DmDecodeError::TypeMismatch},
        {"indefinite negative", hex("3F"), DmDecodeError::TypeMismatch},
        {"indefinite tag", hex("DF"), DmDecodeError::TypeMismatch},
        {"reserved info in array", hex("9D"), DmDecodeError::TypeMismatch},
        {"arrays 255 deep", cat({repeat("81", 255), hex("00")}), DmDecodeError::NestingTooDeep},
        {"arrays 300 deep", cat({repeat("81", 300), hex("00")}), DmDecodeError::NestingTooDeep},
        {"indefinite arrays 300 deep", repeat("9F", 300), DmDecodeError::NestingTooDeep},
        {"tags 300 deep", cat({repeat("C1", 300), hex("00")}), DmDecodeError::NestingTooDeep},
        {"maps 300 deep", cat({repeat("A1 00", 300), hex("00")}), DmDecodeError::NestingTooDeep},
        {"byte string past the input", hex("5B 00 00 00 00 00 00 10 00"), DmDecodeError::EndOfInput},
        {"huge array count", hex("9B FF FF FF FF FF FF FF FF 00"), DmDecodeError::EndOfInput},
        {"huge map count", hex("BB FF FF FF FF FF FF FF FF 00"), DmDecodeError::EndOfInput},
        {"double cut off", hex("FB 00 00"), DmDecodeError::EndOfInput},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The unknown pair comes last, so an error cannot come from a later field.
        const Bytes input = cat({hex("A6"), kFrom, kPayload, kTimestamp, kSignature, kMsgType,
                                 pair("extra", c.value)});
        auto got = decode_dm_request(input);
        if (!c.error) {
            ASSERT_TRUE(got.ok()) << got.error().describe();
            EXPECT_EQ(*got, kRequest);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error().code(), *c.error) << got.error().describe();
        }
    }
}

// Only "accepted" is required and it must be a boolean; missing fields default to an empty
// payload, empty content type and status 0. Status accepts heads of up to two bytes and rejects
// four- and eight-byte heads even when the value is small, such as 200.
TEST(DmRecord, ResponseForms) {
    const Bytes accepted = pair("accepted", hex("F5"));
    auto status_case = [&](const char* name, const char* value, Expect<DmResponse> e) {
        return Case<DmResponse>{name, cat({hex("A2"), accepted, pair("status", hex(value))}), std::move(e)};
    };
    // Response with accepted true and only the status set.
    auto with_status = [](std::uint16_t s) { return DmResponse{true, {}, "", s}; };
    const std::vector<Case<DmResponse>> cases = {
        {"only accepted", cat({hex("A1"), accepted}), {DmResponse{true, {}, "", 0}}},
        {"accepted false", hex("A1 68 61 63 63 65 70 74 65 64 F4"), {DmResponse{false, {}, "", 0}}},
        {"every field, reversed",
         cat({hex("A4"), pair("status", hex("19 01 94")), pair("content_type", text("text/html")),
              pair("payload", hex("82 01 18 FE")), accepted}),
         {DmResponse{true, {0x01, 0xFE}, "text/html", 404}}},
        {"indefinite map", cat({hex("BF"), accepted, hex("FF")}), {DmResponse{true, {}, "", 0}}},
        {"accepted missing", cat({hex("A1"), pair("status", hex("00"))}),
         {DmDecodeError::MissingField, "missing field `accepted`"}},
        {"status twice", cat({hex("A3"), accepted, pair("status", hex("00")), pair("status", hex("00"))}),
         {DmDecodeError::DuplicateField, "duplicate field `status`"}},
        {"accepted as integer 1", hex("A1 68 61 63 63 65 70 74 65 64 01"), {DmDecodeError::TypeMismatch}},
        {"accepted as null", hex("A1 68 61 63 63 65 70 74 65 64 F6"), {DmDecodeError::TypeMismatch}},
        {"accepted cut off", hex("A1 68 61 63 63 65 70 74 65 64"), {DmDecodeError::EndOfInput}},
        {"content_type as byte string", cat({hex("A2"), accepted, pair("content_type", hex("41 61"))}),
         {DmDecodeError::TypeMismatch}},
        {"content_type not UTF-8", cat({hex("A2"), accepted, pair("content_type", hex("61 80"))}),
         {DmDecodeError::InvalidText}},
        {"payload as byte string", cat({hex("A2"), accepted, pair("payload", hex("41 61"))}),
         {DmDecodeError::TypeMismatch}},
        status_case("status in one byte", "17", {with_status(23)}),
        status_case("small status after 0x18", "18 05", {with_status(5)}),
        status_case("status in two bytes", "19 00 C8", {with_status(200)}),
        status_case("highest status", "19 FF FF", {with_status(65535)}),
        status_case("status in four bytes", "1A 00 00 00 C8", {DmDecodeError::TypeMismatch}),
        status_case("status in eight bytes", "1B 00 00 00 00 00 00 00 C8", {DmDecodeError::TypeMismatch}),
        status_case("negative status", "20", {DmDecodeError::TypeMismatch}),
        status_case("status as text", "63 32 30 30", {DmDecodeError::TypeMismatch}),
        status_case("status cut off", "19 01", {DmDecodeError::EndOfInput}),
        {"response map cut off", hex("A2 68 61 63"), {DmDecodeError::EndOfInput}},
    };
    for (const auto& c : cases) check(c, decode_dm_response);
}

// Every prefix shorter than the whole example, including the empty one, must fail as EndOfInput
// and never as a type or field error.
TEST(DmRecord, EveryCutOfTheExamplesIsEndOfInput) {
    for (std::size_t n = 0; n < kRequestExample.size(); ++n) {
        auto got = decode_dm_request(std::span(kRequestExample).first(n));
        ASSERT_FALSE(got.ok()) << n;
        EXPECT_EQ(got.error().code(), DmDecodeError::EndOfInput) << n << ": " << got.error().describe();
        EXPECT_EQ(stream_failure_kind(got.error()), StreamFailureKind::UnexpectedEof);
    }
    for (std::size_t n = 0; n < kResponseExample.size(); ++n) {
        auto got = decode_dm_response(std::span(kResponseExample).first(n));
        ASSERT_FALSE(got.ok()) << n;
        EXPECT_EQ(got.error().code(), DmDecodeError::EndOfInput) << n << ": " << got.error().describe();
    }
}

// Request ids 0 to 4 follow from, payload, timestamp, signature, msg_type, with 5 for unknown
// keys. Response ids 0 to 3 follow accepted, payload, content_type, status, with 4 for unknown
// keys. Matching is exact, so a different case, a prefix, a longer key, a trailing NUL or an empty
// key counts as unknown.
TEST(DmRecord, FieldIdsMatchExactly) {
    struct IdCase {
        std::string_view key;
        int request;
        int response;
    } cases[] = {
        {"from", 0, 4},
        {"payload", 1, 1},
        {"timestamp", 2, 4},
        {"signature", 3, 4},
        {"msg_type", 4, 4},
        {"accepted", 5, 0},
        {"content_type", 5, 2},
        {"status", 5, 3},
        {"From", 5, 4},
        {"fro", 5, 4},
        {"froms", 5, 4},
        {std::string_view("from\0", 5), 5, 4},
        {"", 5, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dm_request_field_id(c.key), c.request) << c.key;
        EXPECT_EQ(dm_response_field_id(c.key), c.response) << c.key;
    }
}

// Field errors map to Other, cut input to UnexpectedEof, unsupported items to Unsupported, and
// every malformed-value error to InvalidData.
TEST(DmRecord, StreamFailureKinds) {
    struct KindCase {
        DmDecodeError error;
        StreamFailureKind kind;
    } cases[] = {
        {DmDecodeError::MissingField, StreamFailureKind::Other},
        {DmDecodeError::DuplicateField, StreamFailureKind::Other},
        {DmDecodeError::EndOfInput, StreamFailureKind::UnexpectedEof},
        {DmDecodeError::UnsupportedItem, StreamFailureKind::Unsupported},
        {DmDecodeError::TypeMismatch, StreamFailureKind::InvalidData},
        {DmDecodeError::OutOfRange, StreamFailureKind::InvalidData},
        {DmDecodeError::InvalidText, StreamFailureKind::InvalidData},
        {DmDecodeError::NestingTooDeep, StreamFailureKind::InvalidData},
    };
    for (const auto& c : cases) {
        const p2p::Error error(std::error_code(c.error));
        EXPECT_EQ(stream_failure_kind(error), c.kind) << error.message();
        // Context put around the decode error by a caller does not hide it.
        EXPECT_EQ(stream_failure_kind(error.context("Failed to read request")), c.kind);
    }
    // Errors that carry no DmDecodeError, such as plain text or a system error code, fall back to
    // Other.
    EXPECT_EQ(stream_failure_kind(p2p::Error("something else")), StreamFailureKind::Other);
    EXPECT_EQ(stream_failure_kind(p2p::Error(std::make_error_code(std::errc::io_error))),
              StreamFailureKind::Other);

    auto missing = decode_dm_request(hex("A0"));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(stream_failure_kind(missing.error()), StreamFailureKind::Other);
    auto unsupported = decode_dm_request(cat({hex("A1"), pair("x", hex("F8 20"))}));
    ASSERT_FALSE(unsupported.ok());
    EXPECT_EQ(stream_failure_kind(unsupported.error()), StreamFailureKind::Unsupported);
}

// Text drawn from ASCII and multi-byte characters, so UTF-8 lengths vary.
std::string random_text(std::mt19937_64& rng, std::size_t max_chars) {
    // Pieces are one to four bytes long, so a text's length in bytes differs from its number of
    // characters.
    static const char* const pieces[] = {"a", "Z", "0", " ", "_", "\xC3\xA9", "\xE2\x82\xAC",
                                         "\xF0\x9F\x98\x80", "\xCE\xA3", "\x7F"};
    std::string out;
    // Draws a count from 0 to max_chars, so empty texts also occur.
    const std::size_t n = rng() % (max_chars + 1);
    for (std::size_t i = 0; i < n; ++i) out += pieces[rng() % std::size(pieces)];
    return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t max_len) {
    // Length from 0 to max_len, with empty lists included.
    Bytes out(rng() % (max_len + 1));
    const bool small = rng() % 2 == 0;  // half the lists stay in the one-byte element form
    for (auto& b : out) b = static_cast<std::uint8_t>(small ? rng() % 24 : rng());
    return out;
}

TEST(DmRecord, RoundTripsVariedRecords) {
    // A fixed seed makes each run use the same records, so a failure can be reproduced by its
    // iteration number.
    std::mt19937_64 rng(20240611);
    const std::int64_t edges[] = {0, -1, 23, 24, -24, -25, 255, 256, 65535, 65536,
                                  std::numeric_limits<std::int64_t>::min(),
                                  std::numeric_limits<std::int64_t>::max()};
    for (int i = 0; i < 400; ++i) {
        SCOPED_TRACE(i);
        DmRequest request;
        // Every 40th from takes up to 400 characters and every 50th payload up to 70,000 bytes,
        // which brings in longer length heads.
        request.from = random_text(rng, i % 40 == 0 ? 400 : 40);
        request.payload = random_bytes(rng, i % 50 == 0 ? 70000 : 300);
        // The first 12 iterations use the edge values where the head length changes, plus the
        // int64 limits; later ones use random values.
        request.timestamp = i < static_cast<int>(std::size(edges)) ? edges[i]
                                                                    : static_cast<std::int64_t>(rng());
        request.signature = random_bytes(rng, 64);
        request.msg_type = random_text(rng, 8);
        Bytes wire = encode(request);
        // n payload bytes take between n and 2n bytes plus their head.
        EXPECT_GE(wire.size(), request.payload.size() + request.signature.size());
        auto back = decode_dm_request(wire);
        ASSERT_TRUE(back.ok()) << back.error().describe();
        EXPECT_EQ(*back, request);

        DmResponse response{rng() % 2 == 0, random_bytes(rng, 300), random_text(rng, 20),
                            static_cast<std::uint16_t>(i < 10 ? i * 30 : rng())};
        auto back_response = decode_dm_response(encode(response));
        ASSERT_TRUE(back_response.ok()) << back_response.error().describe();
        EXPECT_EQ(*back_response, response);
    }
}

}  // namespace
}  // namespace vorn
