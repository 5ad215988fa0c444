/*
 * Converts an e-mail style date to Unix seconds in one pass from left to right. A scanner holds
 * the position in the text, and each parsing step consumes the next token from it, so the steps
 * must stay in the order of the grammar. Fields are only collected on the way; day and time ranges
 * are checked at the end, once month and year are known. The day count and the zone offset then
 * give the result.
 */
#include "support/rfc2822.hpp"

#include <array>

#include "support/ascii.hpp"

namespace tarnell {

namespace {

std::unexpected<Error> bad_date() { return fail("Некорректная дата RFC 2822"); }

// Reads the text token by token; folding white space between tokens is skipped.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;

  void skip_space() {
    while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\r' || s[pos] == '\n')) ++pos;
  }
  std::string_view word() {
    skip_space();
    std::size_t start = pos;
    while (pos < s.size() && ((s[pos] >= 'a' && s[pos] <= 'z') || (s[pos] >= 'A' && s[pos] <= 'Z'))) ++pos;
    // Empty when no letter stands here; the callers' name lookups then find no match.
    return s.substr(start, pos - start);
  }
  // 1 to `most` digits.
  bool number(int& out, std::size_t least, std::size_t most) {
    skip_space();
    std::size_t start = pos;
    out = 0;
    while (pos < s.size() && pos - start < most && s[pos] >= '0' && s[pos] <= '9') out = out * 10 + (s[pos++] - '0');
    const std::size_t n = pos - start;
    // A digit left over after `most` digits is a failure, so "123" read with a maximum of 2 is
    // refused instead of being split into 12 and 3.
    return n >= least && (pos >= s.size() || s[pos] < '0' || s[pos] > '9');
  }
  bool take(char c) {
    skip_space();
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool at_end() {
    skip_space();
    return pos == s.size();
  }
};

// Days from 1970-01-01 to the date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // therefore belong to the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the year counted from 1 March as 0: for 1 April, m - 3 is 1, (153 + 2) / 5 is 31, and d
  // - 1 adds 0.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 years, and 719468 shifts the origin from 0000-03-01 to
  // 1970-01-01. For 1970-01-01 the era is 4 and doe 135080, so 584388 + 135080 - 719468 gives 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

}  // namespace

Result<std::int64_t> parse_rfc2822(std::string_view text) {
  static constexpr std::array<std::string_view, 7> kDays = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};
  static constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                               "jul", "aug", "sep", "oct", "nov", "dec"};
  Scanner sc{text};
  sc.skip_space();
  // The day name is optional, and a first character that is no digit demands one. It must be a
  // known name followed by a comma, but is not compared with the date.
  if (sc.pos < text.size() && !(text[sc.pos] >= '0' && text[sc.pos] <= '9')) {
    std::string day = ascii_lower(sc.word());
    bool known = false;
    for (auto d : kDays) known = known || d == day;
    if (!known || !sc.take(',')) return bad_date();
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!sc.number(day, 1, 2)) return bad_date();
  std::string month_name = ascii_lower(sc.word());
  int month = 0;
  for (std::size_t i = 0; i < kMonths.size(); ++i)
    if (kMonths[i] == month_name) month = static_cast<int>(i) + 1;
  if (month == 0) return bad_date();
  // Spaces are skipped before the start is noted, because the difference in position must count
  // the year's digits alone.
  sc.skip_space();
  const std::size_t year_start = sc.pos;
  if (!sc.number(year, 2, 4)) return bad_date();
  // The number of digits decides, not the value: "03" becomes 2003, "99" 1999 and "103" 2003,
  // while "0099" stays 99.
  if (sc.pos - year_start == 2)
    year += year < 50 ? 2000 : 1900;
  else if (sc.pos - year_start == 3)
    year += 1900;
  if (!sc.number(hour, 2, 2) || !sc.take(':') || !sc.number(minute, 2, 2)) return bad_date();
  // Seconds are optional: without a second colon `second` keeps its 0.
  if (sc.take(':') && !sc.number(second, 2, 2)) return bad_date();

  int offset_minutes = 0;
  sc.skip_space();
  if (sc.pos < text.size() && (text[sc.pos] == '+' || text[sc.pos] == '-')) {
    const bool negative = text[sc.pos++] == '-';
    if (text.size() - sc.pos < 4) return bad_date();
    for (std::size_t i = 0; i < 4; ++i)
      if (text[sc.pos + i] < '0' || text[sc.pos + i] > '9') return bad_date();
    const int hh = (text[sc.pos] - '0') * 10 + (text[sc.pos + 1] - '0');
    const int mm = (text[sc.pos + 2] - '0') * 10 + (text[sc.pos + 3] - '0');
    sc.pos += 4;
    if (mm > 59) return bad_date();
    offset_minutes = (negative ? -1 : 1) * (hh * 60 + mm);
  } else {
    std::string zone = ascii_lower(sc.word());
    struct Named {
      std::string_view name;
      int hours;
    };
    static constexpr Named kZones[] = {{"ut", 0},   {"gmt", 0},  {"est", -5}, {"edt", -4}, {"cst", -6},
                                       {"cdt", -5}, {"mst", -7}, {"mdt", -6}, {"pst", -8}, {"pdt", -7}};
    bool known = false;
    for (const auto& z : kZones)
      if (z.name == zone) {
        offset_minutes = z.hours * 60;
        known = true;
      }
    // An unknown single letter leaves the offset at 0; "j" is refused, as is a missing zone, whose
    // word is empty.
    if (!known && !(zone.size() == 1 && zone != "j")) return bad_date();
  }
  if (!sc.at_end()) return bad_date();

  static constexpr int kLengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The table is indexed by month - 1, which the check for month 0 above keeps in range.
  const int length = month == 2 && is_leap(year) ? 29 : kLengths[month - 1];
  if (day < 1 || day > length || hour > 23 || minute > 59 || second > 60) return bad_date();
  const std::int64_t days = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  // Local time minus the offset is UTC: 10:52:37 +0200 is 39157 - 7200 = 31957 seconds into the
  // day. The result may fall on a neighbouring day.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset_minutes * 60;
}

}  // namespace tarnell
