// A UTC instant with nanosecond precision over a wide range of years, its civil
// (calendar) form, and its RFC 3339 text.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "p2p/base/result.hpp"

namespace vorn {

// Seconds since 1970-01-01T00:00:00Z and the nanoseconds into that second.
// std::chrono::sys_time<nanoseconds> covers only about 1677-2262, too little for
// the years 0000-9999 that RFC 3339 texts can carry.
struct UtcDateTime {
    std::int64_t seconds = 0;
    std::uint32_t nanos = 0;  // 0..999'999'999

    static UtcDateTime now();
    friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
};

// Proleptic Gregorian calendar date and time of day in UTC; year 0 is 1 BC.
struct CivilDateTime {
    std::int64_t year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..days in month
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59 (no leap seconds)
    std::uint32_t nanos = 0;
    friend bool operator==(const CivilDateTime&, const CivilDateTime&) = default;
};

// Years that the civil conversions accept: far beyond RFC 3339, small enough that
// the seconds of any such date fit in int64.
inline constexpr std::int64_t kMaxCivilYear = 100'000'000'000;

CivilDateTime to_civil(UtcDateTime t);
// Fails on a field out of range (month 13, 30 February, hour 24, ...).
p2p::Result<UtcDateTime> from_civil(const CivilDateTime& c);

// "YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]Z", with the fewest of 0/3/6/9 fraction
// digits that hold the value exactly; years outside 0..9999 get a sign and at least
// four digits. Fails only when `nanos` is out of range.
p2p::Result<std::string> format_rfc3339(UtcDateTime t);

// Reads an RFC 3339 date-time and converts it to UTC. Besides the strict form it
// takes a blank or "t" between date and time, "z", "UTC" in any case, white space
// before the offset and after the date-time, more than nine fraction digits
// (truncated) and the signed years that format_rfc3339 writes. Fails on offsets of
// a day or more and on leap seconds (which UtcDateTime cannot hold).
p2p::Result<UtcDateTime> parse_rfc3339(std::string_view text);

}  // namespace vorn
