/*
 * Converts between RFC 3339 text and seconds with nanoseconds, and reads the system clock in the
 * same form. The parser checks the first 19 characters at fixed positions, then moves through the
 * optional fraction and the zone. The formatter turns the day count back into a calendar date.
 * Both directions count days from 1 March of year 0, so their constants must agree.
 */
#include "support/rfc3339.hpp"

#include <chrono>
#include <cstdio>

namespace tarnell {
namespace {

std::unexpected<Error> bad(std::string_view detail) {
  return fail(Error::wrap("Некорректная дата RFC 3339", Error(std::string(detail))));
}

bool digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  // The length is checked before any character is read, so callers may pass a position near or
  // past the end.
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian calendar).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

UtcTime utc_now() {
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::int64_t s = ns / 1'000'000'000;
  std::int64_t rem = ns % 1'000'000'000;
  // Division rounds toward zero, so a clock before 1970 leaves a negative remainder. Half a second
  // before the epoch gives 0 and -500,000,000, which becomes -1 and 500,000,000.
  if (rem < 0) {
    rem += 1'000'000'000;
    --s;
  }
  return {s, static_cast<std::uint32_t>(rem)};
}

Result<UtcTime> parse_rfc3339(std::string_view text) {
  int year, month, day, hour, minute, second;
  // The size test must come before the fixed indexes: from there on every position up to 18
  // exists.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) || text[7] != '-' ||
      !digits(text, 8, 2, day))
    return bad("ожидается дата вида ГГГГ-ММ-ДД");
  if (text[10] != 'T' && text[10] != 't') return bad("ожидается разделитель T");
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second))
    return bad("ожидается время вида ЧЧ:ММ:СС");
  // The month is tested first because `days_in_month` uses it as a table index.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month)) return bad("нет такой даты");
  // A second of 60 is accepted in any minute, not just at the end of a day.
  if (hour > 23 || minute > 59 || second > 60) return bad("нет такого времени");

  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Weight of the next digit in nanoseconds: ".25" adds 200,000,000 and 50,000,000. After nine
    // digits it is 0, so further digits are consumed but add nothing and `nanos` cannot overflow.
    std::uint32_t scale = 100'000'000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += static_cast<std::uint32_t>(text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad("пустая доля секунды");
  }

  int offset_seconds = 0;
  if (pos < text.size() && (text[pos] == 'Z' || text[pos] == 'z')) {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    // `digits` checks its own range, but the colon is read directly and needs the bound before it.
    if (!digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, om))
      return bad("ожидается смещение вида +ЧЧ:ММ");
    if (oh > 23 || om > 59) return bad("нет такого смещения");
    offset_seconds = (oh * 60 + om) * 60 * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("нет часового пояса (Z или смещения)");
  }
  if (pos != text.size()) return bad("лишние символы после даты");

  // The offset is taken off to reach UTC; with "+02:00" that is 7200 seconds.
  std::int64_t s = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                   hour * 3600 + minute * 60 + second - offset_seconds;
  return UtcTime{s, nanos};
}

std::string format_rfc3339(UtcTime time) {
  // Rounds down also before 1970: for -1 the day is -1 and the second of that day 86399, which
  // prints as 23:59:59.
  std::int64_t days = time.seconds >= 0 ? time.seconds / 86400 : (time.seconds - 86399) / 86400;
  std::int64_t secs = time.seconds - days * 86400;
  // Civil date from days since 1970-01-01.
  std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // The corrections take out leap days, so that the last day of a leap year does not count as a
  // new year: day 1460 gives (1460 - 1) / 365 = 3, where plain division would give 4.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: day 31 gives (155 + 2) / 153 = 1, April, and the next line makes
  // it day 1.
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so their calendar year is one higher.
  y += m <= 2;

  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                        static_cast<int>(secs / 3600), static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  std::string out(buf, static_cast<std::size_t>(n));
  if (time.nanos != 0) {
    // Nine padded digits keep the place value: 250,000,000 becomes ".250000000", then ".25". As
    // `nanos` is not 0, the trimming stops at a digit before it reaches the point.
    std::snprintf(buf, sizeof buf, ".%09u", time.nanos);
    std::string frac(buf);
    while (frac.back() == '0') frac.pop_back();
    out += frac;
  }
  out += 'Z';
  return out;
}

}  // namespace tarnell
