#pragma once
// RFC 3339 date-times, kept to the nanosecond, as a point in UTC.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell {

// A point in time: whole seconds since 1970-01-01T00:00:00Z and the nanoseconds within that
// second (0 to 999,999,999). Covers every year from 0000 to 9999 of RFC 3339.
struct UtcTime {
  std::int64_t seconds = 0;
  std::uint32_t nanos = 0;

  friend auto operator<=>(const UtcTime&, const UtcTime&) = default;
  friend bool operator==(const UtcTime&, const UtcTime&) = default;

  UtcTime plus_seconds(std::int64_t s) const { return {seconds + s, nanos}; }
};

// The current time from the system clock.
UtcTime utc_now();

// Parses "YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)". "T" and "Z" may be lower case; the
// fraction may have any number of digits (those after the ninth are dropped). A leap second
// (":60") counts as the first second of the next minute. Anything else fails with
// "Некорректная дата RFC 3339", the reason as the cause.
Result<UtcTime> parse_rfc3339(std::string_view text);

// "YYYY-MM-DDTHH:MM:SS[.fraction]Z": the fraction only when non-zero, without trailing zeros.
std::string format_rfc3339(UtcTime time);

}  // namespace tarnell
