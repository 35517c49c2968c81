// Calendar arithmetic after Howard Hinnant's days_from_civil / civil_from_days
// (http://howardhinnant.github.io/date_algorithms.html), and RFC 3339 text.
#include "core/utc_date_time.hpp"

#include <chrono>
#include <cstdio>

namespace vorn {
namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

// Division rounding toward negative infinity, unlike C++'s truncation: floor_div(-1, 86400) first
// gives q = 0, but the remainder is nonzero and the operands differ in sign, so q becomes -1, the
// day before the epoch.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Takes m in 1..12 only, since it indexes the table with m - 1; every caller checks the month
// first.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to a proleptic Gregorian date, negative before it. Years are counted from
// March so the leap day falls last. For 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe
// 135080, and 4 * 146097 + 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - era * 400;                                   // [0, 399]
    const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;  // [0, 365]
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;            // [0, 146096]
    return era * 146'097 + doe - 719'468;
}

}  // namespace

// Splits the clock reading by floor division, so an instant before 1970 still gets nanos in
// 0..999'999'999: ns = -1 gives seconds -1 and nanos 999'999'999.
UtcDateTime UtcDateTime::now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::int64_t secs = floor_div(ns, kNanosPerSecond);
    return UtcDateTime{secs, static_cast<std::uint32_t>(ns - secs * kNanosPerSecond)};
}

// Splits the seconds into whole days and seconds of the day by floor division, then walks the
// March-based 400-year era back to a date. For seconds = -1: days -1, secs_of_day 86399, z 719467,
// era 4, doe 135079, yoe 369, doy 305, mp 9, giving 23:59:59 on 31 December 1969.
CivilDateTime to_civil(UtcDateTime t) {
    const std::int64_t days = floor_div(t.seconds, kSecondsPerDay);
    const std::int64_t secs_of_day = t.seconds - days * kSecondsPerDay;

    const std::int64_t z = days + 719'468;
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;                                  // [0, 146096]
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // [0, 399]
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);            // [0, 365]
    const std::int64_t mp = (5 * doy + 2) / 153;                                 // [0, 11]
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    // mp counts from March, so 10 and 11 are January and February; these belong to the next
    // calendar year and add one to the year below.
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    const std::int64_t year = yoe + era * 400 + (month <= 2);

    return CivilDateTime{year,
                         month,
                         day,
                         static_cast<unsigned>(secs_of_day / 3600),
                         static_cast<unsigned>(secs_of_day / 60 % 60),
                         static_cast<unsigned>(secs_of_day % 60),
                         t.nanos};
}

// The month is checked before the day because days_in_month indexes its table by month.
p2p::Result<UtcDateTime> from_civil(const CivilDateTime& c) {
    if (c.year > kMaxCivilYear || c.year < -kMaxCivilYear) return p2p::fail("year out of range");
    if (c.month < 1 || c.month > 12) return p2p::fail("month out of range");
    if (c.day < 1 || c.day > days_in_month(c.year, c.month)) return p2p::fail("day out of range");
    if (c.hour > 23 || c.minute > 59 || c.second > 59) return p2p::fail("time of day out of range");
    if (c.nanos >= kNanosPerSecond) return p2p::fail("fraction of a second out of range");
    const std::int64_t days = days_from_civil(c.year, c.month, c.day);
    return UtcDateTime{days * kSecondsPerDay + c.hour * 3600 + c.minute * 60 + c.second, c.nanos};
}

p2p::Result<std::string> format_rfc3339(UtcDateTime t) {
    // Checked here because to_civil carries nanos through unchanged, and a larger value would
    // print more than nine fraction digits.
    if (t.nanos >= kNanosPerSecond) return p2p::fail("fraction of a second out of range");
    const CivilDateTime c = to_civil(t);
    char buf[64];
    int n;
    // Years 0..9999 print as plain four digits. Any other year gets a sign and at least four
    // digits, so -44 becomes "-0044" and 12345 becomes "+12345".
    if (c.year >= 0 && c.year <= 9999) {
        n = std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(c.year));
    } else {
        n = std::snprintf(buf, sizeof buf, "%c%04llu", c.year < 0 ? '-' : '+',
                          static_cast<unsigned long long>(c.year < 0 ? -c.year : c.year));
    }
    std::string out(buf, static_cast<std::size_t>(n));
    n = std::snprintf(buf, sizeof buf, "-%02u-%02uT%02u:%02u:%02u", c.month, c.day, c.hour, c.minute,
                      c.second);
    out.append(buf, static_cast<std::size_t>(n));
    if (c.nanos != 0) {
        // Picks the shortest of 3, 6 or 9 digits that is exact: 500'000'000 prints ".500", 2'000
        // prints ".000002" and 1'500 prints ".000001500".
        if (c.nanos % 1'000'000 == 0) n = std::snprintf(buf, sizeof buf, ".%03u", c.nanos / 1'000'000);
        else if (c.nanos % 1'000 == 0) n = std::snprintf(buf, sizeof buf, ".%06u", c.nanos / 1'000);
        else n = std::snprintf(buf, sizeof buf, ".%09u", c.nanos);
        out.append(buf, static_cast<std::size_t>(n));
    }
    out += 'Z';
    return out;
}

namespace {

// Signed years that the reader takes: enough for any year the writer meets in practice,
// and bounded so that every value the reader yields is written back in a form it reads.
constexpr std::int64_t kMaxReadYear = 999'999;

// Unicode White_Space code points, as UTF-8 at the front of `s`; gives their byte length or 0.
std::size_t white_space_prefix(std::string_view s) {
    if (s.empty()) return 0;
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 == ' ' || (b0 >= 0x09 && b0 <= 0x0D)) return 1;
    if (s.size() >= 2 && b0 == 0xC2) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        if (b1 == 0x85 || b1 == 0xA0) return 2;
    }
    if (s.size() >= 3) {
        const auto b1 = static_cast<unsigned char>(s[1]);
        const auto b2 = static_cast<unsigned char>(s[2]);
        if (b0 == 0xE1 && b1 == 0x9A && b2 == 0x80) return 3;  // U+1680
        if (b0 == 0xE2 && b1 == 0x80 &&
            ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF))
            return 3;                                          // U+2000..200A, 2028, 2029, 202F
        if (b0 == 0xE2 && b1 == 0x81 && b2 == 0x9F) return 3;  // U+205F
        if (b0 == 0xE3 && b1 == 0x80 && b2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

// A forward-only cursor over the text. peek yields '\0' at the end, so a comparison with a digit
// or a punctuation character fails there without a separate end check.
class DateTimeScanner {
public:
    explicit DateTimeScanner(std::string_view s) : s_(s) {}

    bool at_end() const { return pos_ >= s_.size(); }
    char peek() const { return at_end() ? '\0' : s_[pos_]; }
    void advance(std::size_t n = 1) { pos_ += n; }
    std::string_view rest() const { return s_.substr(pos_); }

    // Exactly `count` decimal digits.
    bool digits(int count, std::int64_t& value) {
        value = 0;
        for (int i = 0; i < count; ++i) {
            if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return false;
            value = value * 10 + (s_[pos_++] - '0');
        }
        return true;
    }
    bool literal(char c) {
        // The at_end test stops literal('\0') from matching the '\0' that peek returns past the
        // end.
        if (peek() != c || at_end()) return false;
        ++pos_;
        return true;
    }
    void skip_white_space() {
        while (std::size_t n = white_space_prefix(rest())) pos_ += n;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

// Only the characters of a are upper-cased, so b must already be upper case. The parser passes
// "UTC", which then matches "utc" or "Utc".
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

// Reads the fields in order and returns at the first failure with a message naming the field. It
// then builds the local civil time, subtracts the offset and adds any leap second to reach UTC.
p2p::Result<UtcDateTime> parse_rfc3339(std::string_view text) {
    DateTimeScanner in(text);
    CivilDateTime c;
    std::int64_t v = 0;

    // Year: four digits, or a sign and four to six digits.
    if (in.peek() == '+' || in.peek() == '-') {
        const bool negative = in.peek() == '-';
        in.advance();
        if (!in.digits(4, v)) return p2p::fail("invalid year");
        // Up to two more digits allow a signed year of at most six digits. A seventh digit is left
        // unread and then fails the '-' check as an invalid month.
        for (int extra = 0; extra < 2 && in.peek() >= '0' && in.peek() <= '9'; ++extra) {
            v = v * 10 + (in.peek() - '0');
            in.advance();
        }
        c.year = negative ? -v : v;
    } else {
        if (!in.digits(4, v)) return p2p::fail("invalid year");
        c.year = v;
    }
    if (!in.literal('-') || !in.digits(2, v)) return p2p::fail("invalid month");
    c.month = static_cast<unsigned>(v);
    if (!in.literal('-') || !in.digits(2, v)) return p2p::fail("invalid day");
    c.day = static_cast<unsigned>(v);
    // The month is tested before the day so days_in_month never sees 0 or 13. The leap test uses
    // the parsed year, so 29 February of year 0 is accepted, since 0 is divisible by 400.
    if (c.month < 1 || c.month > 12 || c.day < 1 || c.day > days_in_month(c.year, c.month))
        return p2p::fail("date out of range");

    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ')
        return p2p::fail("expected 'T' between date and time");
    in.advance();

    if (!in.digits(2, v)) return p2p::fail("invalid hour");
    c.hour = static_cast<unsigned>(v);
    if (!in.literal(':') || !in.digits(2, v)) return p2p::fail("invalid minute");
    c.minute = static_cast<unsigned>(v);
    if (!in.literal(':') || !in.digits(2, v)) return p2p::fail("invalid second");
    c.second = static_cast<unsigned>(v);
    if (c.hour > 23 || c.minute > 59 || c.second > 60) return p2p::fail("time of day out of range");
    // RFC 3339 allows a leap second (:60); without a leap-second table it is
    // taken as the first moment of the following second.
    const bool leap_second = c.second == 60;
    // For "23:59:60" the second becomes 59 here and one second is added after conversion, so the
    // result is 00:00:00 of the next day.
    if (leap_second) c.second = 59;

    if (in.literal('.')) {
        // Digits past the ninth are below a nanosecond and dropped.
        std::uint32_t nanos = 0;
        int count = 0;
        while (in.peek() >= '0' && in.peek() <= '9' && !in.at_end()) {
            if (count < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(in.peek() - '0');
            ++count;
            in.advance();
        }
        if (count == 0) return p2p::fail("expected digits after '.'");
        // Scales a short fraction up to nanoseconds: ".5" reads nanos 5 with count 1, and eight
        // multiplications by 10 give 500'000'000.
        for (int i = count; i < 9; ++i) nanos *= 10;
        c.nanos = nanos;
    }

    // Allows white space between the time and the offset, such as a blank before "UTC".
    in.skip_white_space();
    std::int64_t offset_seconds = 0;
    if (in.peek() == 'Z' || in.peek() == 'z') {
        in.advance();
    } else if (equals_ignoring_ascii_case(in.rest().substr(0, 3), "UTC")) {
        in.advance(3);
    } else if (in.peek() == '+' || in.peek() == '-') {
        const int sign = in.peek() == '-' ? -1 : 1;
        in.advance();
        std::int64_t hours = 0, minutes = 0;
        if (!in.digits(2, hours) || !in.literal(':') || !in.digits(2, minutes))
            return p2p::fail("invalid offset");
        if (minutes > 59) return p2p::fail("offset minutes out of range");
        // The sign applies to hours and minutes together: "-05:30" gives -19800, and "-00:00"
        // gives 0, the same as Z.
        offset_seconds = sign * (hours * 3600 + minutes * 60);
        // Hours are any two digits up to 99, so this check is what bounds them: "+23:59" passes
        // and "+24:00" (86400 seconds) fails.
        if (hours * 3600 + minutes * 60 >= kSecondsPerDay) return p2p::fail("offset of a day or more");
    } else if (in.at_end()) {
        return p2p::fail("missing offset");
    } else {
        return p2p::fail("invalid offset");
    }

    in.skip_white_space();
    if (!in.at_end()) return p2p::fail("trailing input after the date-time");

    auto local = from_civil(c);
    if (!local) return local.error();
    // An offset east of UTC is subtracted: 12:00 at "+05:30" is 06:30 UTC.
    UtcDateTime utc{local->seconds - offset_seconds + (leap_second ? 1 : 0), local->nanos};
    // Checked after the offset because the offset can move the instant across a year boundary: a
    // late local time on the last day of year 999999 with a negative offset lands in UTC year
    // 1'000'000 and fails.
    const std::int64_t utc_year = to_civil(utc).year;
    if (utc_year > kMaxReadYear || utc_year < -kMaxReadYear) return p2p::fail("year out of range");
    return utc;
}

}  // namespace vorn
