// Civil conversions and RFC 3339 text of UtcDateTime.
#include "core/utc_date_time.hpp"

#include <gtest/gtest.h>

namespace vorn {
namespace {

// Each case must hold both ways: from_civil gives the listed seconds and keeps the nanoseconds,
// and to_civil gives back the same fields. One nanosecond before zero is seconds -1 with nanos
// 999999999, so nanos stay non-negative. Year 0 and year -1 check the years before the era; year
// -1 ends 3600 seconds before year 0 starts.
TEST(UtcDateTime, CivilConversionsAgreeAcrossTheCalendar) {
    struct Case {
        CivilDateTime civil;
        std::int64_t seconds;
    };
    const Case cases[] = {
        {{1970, 1, 1, 0, 0, 0, 0}, 0},
        {{1969, 12, 31, 23, 59, 59, 999'999'999}, -1},
        {{2000, 2, 29, 12, 0, 0, 0}, 951'825'600},
        {{2024, 3, 1, 0, 0, 0, 0}, 1'709'251'200},
        {{0, 1, 1, 0, 0, 0, 0}, -62'167'219'200},
        {{9999, 12, 31, 23, 59, 59, 0}, 253'402'300'799},
        {{-1, 12, 31, 23, 0, 0, 0}, -62'167'222'800},
    };
    for (const Case& c : cases) {
        auto t = from_civil(c.civil);
        // from_civil returns an optional-like result, so a field out of range gives an empty
        // value; the seconds are streamed to name the failing case.
        ASSERT_TRUE(t) << c.seconds;
        EXPECT_EQ(t->seconds, c.seconds);
        EXPECT_EQ(t->nanos, c.civil.nanos);
        EXPECT_EQ(to_civil(*t), c.civil) << c.seconds;
    }
    // Every day over four centuries (a full leap cycle) survives the round trip.
    for (std::int64_t day = -73'000; day < 73'000; ++day) {
        // Each instant lies 3723 seconds (1 h 2 min 3 s) into its day, plus 5 nanoseconds, so time
        // fields and the fraction round-trip along with the date; days run from -73000 to 72999
        // and so cover negative seconds as well.
        const UtcDateTime t{day * 86'400 + 3723, 5};
        auto back = from_civil(to_civil(t));
        ASSERT_TRUE(back);
        ASSERT_EQ(*back, t);
    }
}

// Each bad case breaks one field: a leap day in a year without one (including a century year not
// divisible by 400), month 0 or 13, day 31 in a 30-day month, hour 24, minute or second 60, nanos
// of a whole second, and a year past kMaxCivilYear. Unlike the parser, from_civil refuses second
// 60.
TEST(UtcDateTime, FromCivilRefusesFieldsOutOfRange) {
    const CivilDateTime bad[] = {
        {2023, 2, 29, 0, 0, 0, 0}, {1900, 2, 29, 0, 0, 0, 0}, {2024, 13, 1, 0, 0, 0, 0},
        {2024, 0, 1, 0, 0, 0, 0},  {2024, 4, 31, 0, 0, 0, 0}, {2024, 1, 1, 24, 0, 0, 0},
        {2024, 1, 1, 0, 60, 0, 0}, {2024, 1, 1, 0, 0, 60, 0}, {2024, 1, 1, 0, 0, 0, 1'000'000'000},
        {kMaxCivilYear + 1, 1, 1, 0, 0, 0, 0},
    };
    for (const CivilDateTime& c : bad) EXPECT_FALSE(from_civil(c)) << c.year << "-" << c.month << "-" << c.day;
    EXPECT_TRUE(from_civil({2024, 2, 29, 0, 0, 0, 0}));
}

// now() is checked only loosely: nanos below one second, a year no earlier than the one written
// here, and no step backwards between two calls.
TEST(UtcDateTime, NowIsAPlausibleInstant) {
    const UtcDateTime t = UtcDateTime::now();
    EXPECT_LT(t.nanos, 1'000'000'000u);
    EXPECT_GE(to_civil(t).year, 2024);
    EXPECT_LE(t, UtcDateTime::now());
}

TEST(UtcDateTime, FormatsWithTheFewestFractionDigits) {
    const std::int64_t base = 1'700'000'000;  // 2023-11-14T22:13:20Z
    struct Case {
        UtcDateTime t;
        const char* text;
    };
    const Case cases[] = {
        {{base, 0}, "2023-11-14T22:13:20Z"},
        {{base, 500'000'000}, "2023-11-14T22:13:20.500Z"},
        {{base, 1'000}, "2023-11-14T22:13:20.000001Z"},
        {{base, 100}, "2023-11-14T22:13:20.000000100Z"},
        {{base, 123'456'700}, "2023-11-14T22:13:20.123456700Z"},
        {{base, 120'000}, "2023-11-14T22:13:20.000120Z"},
        {{-62'167'219'200, 0}, "0000-01-01T00:00:00Z"},
        {{253'402'300'799, 999'999'999}, "9999-12-31T23:59:59.999999999Z"},
        {{253'402'300'800, 0}, "+10000-01-01T00:00:00Z"},
        {{-62'167'222'800, 0}, "-0001-12-31T23:00:00Z"},
    };
    for (const Case& c : cases) {
        auto text = format_rfc3339(c.t);
        ASSERT_TRUE(text);
        EXPECT_EQ(*text, c.text);
        auto back = parse_rfc3339(*text);
        ASSERT_TRUE(back) << c.text << ": " << back.error().describe();
        EXPECT_EQ(*back, c.t) << c.text;
    }
    // A nanos value of a whole second cannot be written, so the result is empty instead of text.
    EXPECT_FALSE(format_rfc3339({0, 1'000'000'000}));
}

// Offsets are subtracted to reach UTC: 14:00 at +02:00 and 09:30 at -02:30 are both 12:00, and
// 11:59 on the next day at +23:59 falls back to the same noon. A fraction longer than nine digits
// is cut, not rounded, to nanoseconds. Year 0 at +01:00 gives -62167219200 - 3600 = -62167222800.
TEST(UtcDateTime, ParsesTheAcceptedVariants) {
    const UtcDateTime noon{1'718'193'600, 0};  // 2024-06-12T12:00:00Z
    struct Case {
        const char* text;
        UtcDateTime expected;
    };
    const Case cases[] = {
        {"2024-06-12T12:00:00Z", noon},
        {"2024-06-12t12:00:00z", noon},
        {"2024-06-12 12:00:00Z", noon},
        {"2024-06-12T12:00:00UTC", noon},
        {"2024-06-12 12:00:00 uTc", noon},
        {"2024-06-12T14:00:00+02:00", noon},
        {"2024-06-12T09:30:00-02:30", noon},
        {"2024-06-12T12:00:00-00:00", noon},
        {"2024-06-13T11:59:00+23:59", noon},
        {"2024-06-12T12:00:00Z  ", noon},
        {"2024-06-12T12:00:00Z\t\n", noon},
        {"2024-06-12T12:00:00Z\xE3\x80\x80", noon},  // U+3000 is white space too
        {"2024-06-12T12:00:00.5Z", {noon.seconds, 500'000'000}},
        {"2024-06-12T12:00:00.123456789123Z", {noon.seconds, 123'456'789}},
        {"0000-01-01T00:00:00+01:00", {-62'167'222'800, 0}},
        {"-0001-12-31T23:00:00Z", {-62'167'222'800, 0}},
        // A leap second reads as the first moment of the following second.
        {"2016-12-31T23:59:60Z", {1'483'228'800, 0}},
        {"2016-12-31T15:59:60.25-08:00", {1'483'228'800, 250'000'000}},
        {"2024-06-12T11:59:60Z", noon},
    };
    for (const Case& c : cases) {
        // The last leap-second case shows :60 rolls over into the next minute, which makes
        // 11:59:60 equal to noon.
        auto t = parse_rfc3339(c.text);
        ASSERT_TRUE(t) << c.text << ": " << t.error().describe();
        EXPECT_EQ(*t, c.expected) << c.text;
    }
}

// Refused: missing parts, a wrong separator, two-digit years, one-digit months, fields out of
// range (seconds 61 and up, though 60 is accepted), an empty fraction, offsets of 24 hours or with
// minute 60, offsets without a colon or without minutes, trailing text that is not white space,
// leading white space, and a year too large.
TEST(UtcDateTime, RefusesTextThatIsNoDateTime) {
    const char* bad[] = {
        "",
        "2024-06-12",
        "2024-06-12T12:00:00",          // no offset
        "2024-06-12X12:00:00Z",
        "2024-06-12T12:00Z",
        "24-06-12T12:00:00Z",
        "2024-6-12T12:00:00Z",
        "2024-02-30T12:00:00Z",
        "2024-13-01T12:00:00Z",
        "2024-06-12T24:00:00Z",
        "2024-06-12T12:60:00Z",
        "2024-06-12T12:00:61Z",
        "2024-06-12T12:00:99Z",
        "2024-06-12T12:00:00.Z",
        "2024-06-12T12:00:00+24:00",    // a whole day
        "2024-06-12T12:00:00-99:00",
        "2024-06-12T12:00:00+02:60",
        "2024-06-12T12:00:00+0200",
        "2024-06-12T12:00:00+02",
        "2024-06-12T12:00:00Z x",
        "2024-06-12T12:00:00ZZ",
        "2024-06-12T12:00:00UT",
        " 2024-06-12T12:00:00Z",
        "+1000000-01-01T00:00:00Z",
    };
    for (const char* text : bad) EXPECT_FALSE(parse_rfc3339(text)) << text;
}

}  // namespace
}  // namespace vorn
