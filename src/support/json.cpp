/*
 * Reads JSON through a cursor, pos_, that moves forward over one text. peek classifies the next
 * value by its first byte; the typed reads, next_key, colon and next_element let a caller pull
 * values one by one, while read_value builds a whole tree and skip_value checks a value without
 * building it. After begin_object the order is next_key, colon, one value, until next_key returns
 * false; arrays do the same with next_element. depth_ and first_ track the open containers and
 * whether a comma is due. Failures come back as values with a line and column derived from the
 * cursor.
 */
#include "support/json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "support/unicode.hpp"

namespace tarnell::json {

namespace {

// error_at appends the line and column to these sentences.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
constexpr std::string_view kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";

// JSON allows these four characters as white space; std::isspace would also accept vertical tab
// and form feed.
inline bool is_space(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether |int.frac * 10^(+-exp)| >= 1, for the digit runs of a JSON number (exp empty when the
// number has no exponent). The exponent saturates: it only has to tell far above from far below.
bool magnitude_at_least_one(std::string_view int_digits, std::string_view frac_digits, std::string_view exp_digits,
                            bool negative_exponent) {
  // Capping after each digit keeps the next exponent * 10 + 9 near 1.1e13 at most, so an exponent
  // of any length cannot overflow.
  constexpr std::int64_t kSaturate = std::int64_t{1} << 40;
  std::int64_t exponent = 0;
  for (char c : exp_digits) {
    exponent = exponent * 10 + (c - '0');
    if (exponent > kSaturate) exponent = kSaturate;
  }
  if (negative_exponent) exponent = -exponent;
  // Decimal position of the first non-zero digit: value in [10^order, 10^(order+1)).
  std::int64_t order = 0;
  bool found = false;
  for (std::size_t i = 0; i < int_digits.size() && !found; ++i) {
    if (int_digits[i] != '0') {
      // Counts the places after the digit: for "120" the first digit gives 3 - 0 - 1 = 2.
      order = static_cast<std::int64_t>(int_digits.size() - i) - 1;
      found = true;
    }
  }
  for (std::size_t i = 0; i < frac_digits.size() && !found; ++i) {
    if (frac_digits[i] != '0') {
      // Index 0 is the tenths place, so "05" after the point gives -1 - 1 = -2.
      order = -static_cast<std::int64_t>(i) - 1;
      found = true;
    }
  }
  if (!found) return false;  // zero
  // For 1e-401 the order is 0 and the sum -401, so the value is below one; for 0.001e5 it is -3 +
  // 5 = 2, so the value is at least one.
  return order + exponent >= 0;
}

// Floating point as this system prints it in messages: the shortest digits that read back to
// the same number, written out without an exponent, with ".0" when there is no fraction.
std::string format_float(double d) {
  if (!std::isfinite(d)) return d != d ? "NaN" : d < 0 ? "-inf" : "inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  if (ec != std::errc()) return std::to_string(d);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  std::size_t e = sci.find('e');
  std::string_view mantissa = sci.substr(0, e);
  // atoi needs a terminated string, which the view is not, and it accepts the plus sign of an
  // exponent such as "+02".
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  bool negative = !mantissa.empty() && mantissa[0] == '-';
  if (negative) mantissa.remove_prefix(1);
  std::string digits;
  for (char c : mantissa)
    if (c != '.') digits += c;
  // digits = d1 d2 d3 ..., value = 0.d1d2d3... * 10^(exponent + 1)
  int point = exponent + 1;
  std::string text = negative ? "-" : "";
  // The digits "15" show the three cases: 0.0015 has point -2 and gets two zeros after "0."; 1500
  // has point 4 and becomes "1500.0"; 1.5 has point 1 and is split after the first digit.
  if (point <= 0) {
    text += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    text += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0') + ".0";
  } else {
    text += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return text;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::Kind::unsigned_integer: return "integer `" + std::to_string(n.u) + "`";
    case Number::Kind::negative_integer: return "integer `" + std::to_string(n.i) + "`";
    case Number::Kind::floating: break;
  }
  return "floating point `" + format_float(n.d) + "`";
}

}  // namespace

// ---- positions and errors -----------------------------------------------------------------------

Error Reader::error_at(std::size_t consumed, std::string_view message) const {
  // peek_error passes pos_ + 1 even at the end of the text; the clamp turns that into the position
  // of the last byte.
  consumed = std::min(consumed, text_.size());
  std::string_view before = text_.substr(0, consumed);
  std::size_t nl = before.rfind('\n');
  std::size_t line_start = nl == std::string_view::npos ? 0 : nl + 1;
  std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
  std::string text(message);
  text += " at line " + std::to_string(line) + " column " + std::to_string(consumed - line_start);
  return Error(std::move(text));
}

// Points at the byte under the cursor, which has been looked at but not consumed.
Error Reader::peek_error(std::string_view message) const { return error_at(pos_ + 1, message); }

// Points at the last consumed byte, so callers step over an offending byte before they use it.
Error Reader::error_here(std::string message) const { return error_at(pos_, message); }

// key_end_ is set by next_key just after the closing quote, so the position stays at the key even
// when the colon or the value has been read since.
Error Reader::error_at_key(std::string message) const { return error_at(key_end_, message); }

// The number must have just been read, with the cursor still after it, for the position to be
// right.
Error Reader::invalid_integer(const Number& n, std::string_view expected) const {
  return error_here("invalid value: " + describe_number(n) + ", expected " + std::string(expected));
}

Error Reader::number_type_error(const Number& n, std::string_view expected) const {
  return error_here("invalid type: " + describe_number(n) + ", expected " + std::string(expected));
}

// A scalar is read whole, so the error points at its last byte; an object or array is not
// entered and the error points just before it.
Error Reader::invalid_type(std::string_view expected) {
  Token t = peek();
  std::string what;
  // A scalar has to be read to be described, so a malformed one returns its own syntax error
  // instead of the type mismatch.
  switch (t) {
    case Token::end: return peek_error(kEofValue);
    case Token::invalid: return peek_error("expected value");
    case Token::object: what = "map"; break;
    case Token::array: what = "sequence"; break;
    case Token::null: {
      if (auto st = expect_ident("null"); !st) return st.error();
      what = "null";
      break;
    }
    case Token::boolean: {
      // peek has already limited the first letter to 't' or 'f', so one comparison picks the word.
      bool value = text_[pos_] == 't';
      if (auto st = expect_ident(value ? "true" : "false"); !st) return st.error();
      what = value ? "boolean `true`" : "boolean `false`";
      break;
    }
    case Token::string: {
      std::string s;
      ++pos_;
      if (auto st = scan_string(&s, true); !st) return st.error();
      what = "string " + quote_for_message(s);
      break;
    }
    case Token::number: {
      auto n = parse_number(true);
      if (!n) return n.error();
      what = describe_number(*n);
      break;
    }
  }
  return error_here("invalid type: " + what + ", expected " + std::string(expected));
}

// ---- tokens -------------------------------------------------------------------------------------

Token Reader::peek() {
  // Moves past white space but leaves the token unread, so calling peek again gives the same
  // answer. Only the first byte is judged: "nope" is reported as null here and refused later by
  // expect_ident.
  const std::size_t n = text_.size();
  while (pos_ < n && is_space(text_[pos_])) ++pos_;
  if (pos_ == n) return Token::end;
  switch (text_[pos_]) {
    case '{': return Token::object;
    case '[': return Token::array;
    case '"': return Token::string;
    case 't':
    case 'f': return Token::boolean;
    case 'n': return Token::null;
    case '-':
    // clang-format off
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9': return Token::number;
    // clang-format on
    default: return Token::invalid;
  }
}

Status Reader::expect_ident(std::string_view word) {
  ++pos_;  // the first letter was peeked
  for (char c : word.substr(1)) {
    if (pos_ == text_.size()) return fail(error_at(pos_, kEofValue));
    // The byte is consumed before it is compared, so the error points at the wrong letter. What
    // follows the word is not examined: in "nullx" the x is left for the next read to refuse.
    if (text_[pos_++] != c) return fail(error_here("expected ident"));
  }
  return {};
}

// After the opening quote; leaves the reader after the closing quote. `out` null: only scanned.
// Bytes that are not UTF-8 are judged when the string has been read to its end, so the error
// points after the closing quote, and a broken escape or an end of input inside the string is
// reported first.
Status Reader::scan_string(std::string* out, bool check_utf8) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  std::size_t p = pos_;
  bool malformed = false;
  while (true) {
    // Ordinary bytes are collected as a run and appended together. While checking, the run also
    // stops at bytes from 0x80 up, which must be judged as UTF-8; otherwise they pass as they are.
    std::size_t run = p;
    if (check_utf8) {
      while (p < n) {
        auto u = static_cast<unsigned char>(data[p]);
        if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
        ++p;
      }
    } else {
      while (p < n) {
        auto u = static_cast<unsigned char>(data[p]);
        if (u < 0x20 || u == '"' || u == '\\') break;
        ++p;
      }
    }
    if (out) out->append(data + run, p - run);
    if (p == n) {
      pos_ = n;
      return fail(error_at(n, kEofString));
    }
    char c = data[p];
    if (c == '"') {
      pos_ = p + 1;
      if (malformed) return fail(error_here(std::string(kInvalidCodePoint)));
      return {};
    }
    if (c == '\\') {
      // parse_escape works on pos_, so the local position p is stored before the call and taken
      // back after it.
      pos_ = p + 1;
      TARNELL_TRY(parse_escape(out, check_utf8));
      p = pos_;
      continue;
    }
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20) {
      // Leaves the control character unconsumed, because peek_error counts one byte past the
      // cursor.
      pos_ = p;
      return fail(peek_error(kControlCharacter));
    }
    // A byte above ASCII while checking: one whole UTF-8 sequence must start here.
    std::size_t q = p;
    if (!next_code_point(text_, q)) {
      // Advancing by a single byte keeps the scan going to the closing quote, where the failure is
      // reported. On any failure out may hold part of the string.
      malformed = true;
      q = p + 1;
    }
    if (out && !malformed) out->append(data + p, q - p);
    p = q;
  }
}

// After the backslash of an escape.
Status Reader::parse_escape(std::string* out, bool check) {
  const std::size_t n = text_.size();
  if (pos_ == n) return fail(error_at(n, kEofString));
  char c = text_[pos_++];
  char plain = 0;
  switch (c) {
    case '"': plain = '"'; break;
    case '\\': plain = '\\'; break;
    case '/': plain = '/'; break;
    case 'b': plain = '\b'; break;
    case 'f': plain = '\f'; break;
    case 'n': plain = '\n'; break;
    case 'r': plain = '\r'; break;
    case 't': plain = '\t'; break;
    case 'u': break;
    default: return fail(error_here(std::string(kInvalidEscape)));
  }
  if (c != 'u') {
    if (out) *out += plain;
    return {};
  }
  // Reads four hex digits, high digit first: "00e9" gives 0xe9. Each character is consumed before
  // it is judged, so the error points at the bad one.
  auto hex4 = [&]() -> Result<std::uint32_t> {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      if (pos_ == n) return fail(error_at(n, kEofString));
      int h = hex_value(text_[pos_++]);
      if (h < 0) return fail(error_here(std::string(kInvalidEscape)));
      v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return v;
  };
  std::uint32_t cp = TARNELL_TRY(hex4());
  if (!out && !check) return {};
  // A low surrogate is valid only as the second half of a pair, which is consumed below.
  if (cp >= 0xdc00 && cp <= 0xdfff) return fail(error_here("lone leading surrogate in hex escape"));
  if (cp >= 0xd800 && cp <= 0xdbff) {
    if (pos_ + 1 >= n || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
      // Steps over the byte that should have begun the second escape, so the error points at it;
      // at the end of the text there is nothing to step over.
      if (pos_ < n) ++pos_;
      return fail(error_here("unexpected end of hex escape"));
    }
    pos_ += 2;
    std::uint32_t low = TARNELL_TRY(hex4());
    if (low < 0xdc00 || low > 0xdfff) return fail(error_here("lone leading surrogate in hex escape"));
    cp = 0x10000 + ((cp - 0xd800) << 10) + (low - 0xdc00);
  }
  if (out) append_utf8(*out, cp);
  return {};
}

// At the first character of a number ('-' or a digit).
Result<Number> Reader::parse_number(bool convert) {
  const char* data = text_.data();
  const std::size_t n = text_.size();
  const std::size_t start = pos_;
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ == n) return fail(error_at(n, kEofValue));
  const std::size_t int_begin = pos_;
  std::uint64_t value = 0;
  bool overflow = false;
  // A leading zero must stand alone before the point or exponent: "0.5" passes and "01" is
  // refused.
  if (data[pos_] == '0') {
    ++pos_;
    if (pos_ < n && is_digit(data[pos_])) return fail(peek_error(kInvalidNumber));
  } else if (is_digit(data[pos_])) {
    while (pos_ < n && is_digit(data[pos_])) {
      auto digit = static_cast<std::uint64_t>(data[pos_] - '0');
      // Tests whether value * 10 + digit would exceed UINT64_MAX before computing it. With value
      // 1844674407370955161 a digit of 5 still fits and 6 does not. The flag stays set, since the
      // wrapped value is meaningless from then on.
      if (value > (UINT64_MAX - digit) / 10) overflow = true;
      value = value * 10 + digit;
      ++pos_;
    }
  } else {
    return fail(peek_error(kInvalidNumber));
  }
  // An integer too large for 64 bits is not an error; it is read again as floating point from its
  // text.
  bool floating = overflow;
  const std::size_t int_end = pos_;
  // These ranges stay empty when the number has no fraction or exponent, which is what
  // magnitude_at_least_one expects.
  std::size_t frac_begin = pos_, frac_end = pos_;
  std::size_t exp_begin = pos_, exp_end = pos_;
  bool negative_exponent = false;
  if (pos_ < n && data[pos_] == '.') {
    floating = true;
    ++pos_;
    if (pos_ == n) return fail(error_at(n, kEofValue));
    if (!is_digit(data[pos_])) return fail(peek_error(kInvalidNumber));
    frac_begin = pos_;
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
    frac_end = pos_;
  }
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    floating = true;
    ++pos_;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) {
      negative_exponent = data[pos_] == '-';
      ++pos_;
    }
    if (pos_ == n) return fail(error_at(n, kEofValue));
    if (!is_digit(data[pos_])) return fail(peek_error(kInvalidNumber));
    exp_begin = pos_;
    while (pos_ < n && is_digit(data[pos_])) ++pos_;
    exp_end = pos_;
  }
  Number num;
  // The syntax is settled by now. With convert false the returned Number holds no value from the
  // text, and success is its whole meaning.
  if (!convert) return num;
  if (!floating) {
    if (!negative) {
      num.kind = Number::Kind::unsigned_integer;
      num.u = value;
      return num;
    }
    // -0 and integers below the signed 64-bit range are floating point.
    if (value != 0 && value <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      num.kind = Number::Kind::negative_integer;
      // The magnitude 2^63 does not fit in int64_t, so INT64_MIN is named directly instead of
      // being negated.
      num.i = value == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<std::int64_t>(value);
      return num;
    }
  }
  num.kind = Number::Kind::floating;
  // Converts the number's own characters, sign included, because value may have wrapped and lacks
  // any fraction or exponent.
  auto [ptr, ec] = std::from_chars(data + start, data + pos_, num.d);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Beyond the range of a double either way: a value too large is refused, one too small
    // to hold is zero. Which of the two is decided by the value's decimal magnitude, not by
    // the sign of its exponent (1e399 may be written with "e-1", 1e-401 without an exponent).
    if (magnitude_at_least_one(text_.substr(int_begin, int_end - int_begin),
                               text_.substr(frac_begin, frac_end - frac_begin),
                               text_.substr(exp_begin, exp_end - exp_begin), negative_exponent))
      return fail(error_here("number out of range"));
    // Keeps the sign, so -1e-401 becomes -0.0.
    num.d = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail(error_here(std::string(kInvalidNumber)));
  }
  return num;
}

// ---- typed reads --------------------------------------------------------------------------------

Status Reader::read_string(std::string& out, std::string_view expected) {
  if (peek() != Token::string) return fail(invalid_type(expected));
  // scan_string starts after the opening quote and appends, so the quote is stepped over and out
  // is emptied first.
  ++pos_;
  out.clear();
  return scan_string(&out, true);
}

Result<bool> Reader::read_bool(std::string_view expected) {
  if (peek() != Token::boolean) return fail(invalid_type(expected));
  bool value = text_[pos_] == 't';
  TARNELL_TRY(expect_ident(value ? "true" : "false"));
  return value;
}

Result<Number> Reader::read_number(std::string_view expected) {
  if (peek() != Token::number) return fail(invalid_type(expected));
  return parse_number(true);
}

Status Reader::read_null(std::string_view expected) {
  if (peek() != Token::null) return fail(invalid_type(expected));
  return expect_ident("null");
}

// ---- objects and arrays -------------------------------------------------------------------------

Status Reader::enter(char open, std::string_view expected) {
  Token want = open == '{' ? Token::object : Token::array;
  if (peek() != want) return fail(invalid_type(expected));
  // read_value recurses only through containers opened here, so this limit also bounds its call
  // stack.
  if (depth_ >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
  ++pos_;
  ++depth_;
  // The depth has just been raised, so open containers use the entries 1 to kMaxDepth, and first_
  // must have room for the last of them.
  first_[depth_] = true;
  return {};
}

Status Reader::begin_object(std::string_view expected) { return enter('{', expected); }
Status Reader::begin_array(std::string_view expected) { return enter('[', expected); }

Result<bool> Reader::next_key(std::string_view& key) {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  while (pos_ < n && is_space(data[pos_])) ++pos_;
  if (pos_ == n) return fail(peek_error(kEofObject));
  char c = data[pos_];
  if (c == '}') {
    // Closing is accepted right after the opening brace or after a value; a brace after a comma is
    // caught below.
    ++pos_;
    --depth_;
    return false;
  }
  // Every member but the first needs a comma before it. The flag belongs to the current depth, so
  // a nested container does not disturb that of its parent.
  if (!first_[depth_]) {
    if (c != ',') return fail(peek_error("expected `,` or `}`"));
    ++pos_;
    while (pos_ < n && is_space(data[pos_])) ++pos_;
    if (pos_ == n) return fail(peek_error(kEofValue));
    c = data[pos_];
    if (c == '}') return fail(peek_error(kTrailingComma));
  }
  first_[depth_] = false;
  if (c != '"') return fail(peek_error("key must be a string"));
  ++pos_;
  std::size_t start = pos_, p = pos_;
  while (p < n) {
    auto u = static_cast<unsigned char>(data[p]);
    if (u < 0x20 || u >= 0x80 || u == '"' || u == '\\') break;
    ++p;
  }
  // A key of plain ASCII without escapes becomes a view into the text, with no copy. Any other key
  // is decoded into key_scratch_, and that view lasts only until a later key, perhaps in a nested
  // object, overwrites the buffer.
  if (p < n && data[p] == '"') {
    key = text_.substr(start, p - start);
    pos_ = p + 1;
  } else {
    key_scratch_.clear();
    // pos_ is still at the start of the key, so scan_string reads it again from its first
    // character.
    TARNELL_TRY(scan_string(&key_scratch_, true));
    key = key_scratch_;
  }
  key_end_ = pos_;
  return true;
}

// Must be called after each next_key that returned true; otherwise the value read would meet the
// ':' and fail with "expected value".
Status Reader::colon() {
  const std::size_t n = text_.size();
  while (pos_ < n && is_space(text_[pos_])) ++pos_;
  if (pos_ == n) return fail(peek_error(kEofObject));
  if (text_[pos_] != ':') return fail(peek_error("expected `:`"));
  ++pos_;
  return {};
}

// A true result leaves the cursor before an element, which the caller must read before calling
// again.
Result<bool> Reader::next_element() {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  while (pos_ < n && is_space(data[pos_])) ++pos_;
  if (pos_ == n) return fail(peek_error(kEofList));
  char c = data[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return false;
  }
  if (!first_[depth_]) {
    if (c != ',') return fail(peek_error("expected `,` or `]`"));
    ++pos_;
    while (pos_ < n && is_space(data[pos_])) ++pos_;
    // The end of the text after a comma is not reported here; the read of the missing element
    // reports it.
    if (pos_ < n && data[pos_] == ']') return fail(peek_error(kTrailingComma));
  }
  first_[depth_] = false;
  return true;
}

// For a caller that has read all the elements it wants: only the closing bracket is accepted.
// After one element of "[1,2]" the result is "trailing characters", and for "[1,]" it is "trailing
// comma".
Status Reader::end_array() {
  const std::size_t n = text_.size();
  while (pos_ < n && is_space(text_[pos_])) ++pos_;
  if (pos_ == n) return fail(peek_error(kEofList));
  char c = text_[pos_];
  if (c == ']') {
    ++pos_;
    --depth_;
    return {};
  }
  if (c != ',') return fail(peek_error(kTrailingCharacters));
  ++pos_;
  while (pos_ < n && is_space(text_[pos_])) ++pos_;
  if (pos_ < n && text_[pos_] == ']') return fail(peek_error(kTrailingComma));
  return fail(peek_error(kTrailingCharacters));
}

// White space after the value is allowed, since peek skips it; anything else is an error.
Status Reader::finish() {
  if (peek() != Token::end) return fail(peek_error(kTrailingCharacters));
  return {};
}

// ---- whole values -------------------------------------------------------------------------------

Result<Value> Reader::read_value() {
  switch (peek()) {
    case Token::end: return fail(peek_error(kEofValue));
    case Token::invalid: return fail(peek_error("expected value"));
    case Token::null: TARNELL_TRY(expect_ident("null")); return Value(nullptr);
    case Token::boolean: return Value(TARNELL_TRY(read_bool()));
    case Token::string: {
      std::string s;
      TARNELL_TRY(read_string(s));
      return Value(std::move(s));
    }
    case Token::number: {
      Number num = TARNELL_TRY(parse_number(true));
      // The number's kind is kept, so a large unsigned integer reaches the tree without passing
      // through a double.
      switch (num.kind) {
        case Number::Kind::unsigned_integer: return Value(num.u);
        case Number::Kind::negative_integer: return Value(num.i);
        case Number::Kind::floating: return Value(num.d);
      }
      return Value(num.d);
    }
    case Token::array: {
      TARNELL_TRY(begin_array());
      Value array = Value::array();
      while (TARNELL_TRY(next_element())) array.push_back(TARNELL_TRY(read_value()));
      return array;
    }
    case Token::object: {
      TARNELL_TRY(begin_object());
      Value object = Value::object();
      std::string_view key;
      while (TARNELL_TRY(next_key(key))) {
        // The name is copied before the value is read, because key may refer to key_scratch_,
        // which a nested object can overwrite.
        std::string name(key);
        TARNELL_TRY(colon());
        Value member = TARNELL_TRY(read_value());
        object[std::move(name)] = std::move(member);  // a name given twice keeps the later value
      }
      return object;
    }
  }
  return fail(peek_error("expected value"));
}

// Skips one value without recursion and without a depth limit, checking only its syntax.
Status Reader::skip_value() {
  const std::size_t n = text_.size();
  const char* data = text_.data();
  // This string takes the place of the call stack, so nesting costs one byte per level. depth_ and
  // first_ are left untouched, and the enclosing container continues as if one value had been
  // read.
  std::string open;  // '{' or '[' per enclosing level of the skipped value
  auto skip_space = [&] {
    while (pos_ < n && is_space(data[pos_])) ++pos_;
  };
  // After '{' or ',' inside an object: a key and its colon.
  auto member_key = [&]() -> Status {
    skip_space();
    if (pos_ == n) return fail(peek_error(kEofObject));
    if (data[pos_] != '"') return fail(peek_error("key must be a string"));
    ++pos_;
    TARNELL_TRY(scan_string(nullptr, false));
    skip_space();
    if (pos_ == n) return fail(peek_error(kEofObject));
    if (data[pos_] != ':') return fail(peek_error("expected `:`"));
    ++pos_;
    return {};
  };
  // For {"a":[1,2]} the brace is pushed and the key read, then the bracket is pushed; 1 is
  // followed by a comma, which leads back here for 2, and then both levels are closed and the
  // function returns.
  while (true) {
    // One value starts here.
    skip_space();
    if (pos_ == n) return fail(peek_error(kEofValue));
    bool closed = false;  // the value is complete
    switch (data[pos_]) {
      case '{':
        ++pos_;
        skip_space();
        // An empty container is complete at once; if it were pushed, a key would be demanded next.
        if (pos_ < n && data[pos_] == '}') {
          ++pos_;
          closed = true;
        } else {
          open += '{';
          TARNELL_TRY(member_key());
        }
        break;
      case '[':
        ++pos_;
        skip_space();
        if (pos_ < n && data[pos_] == ']') {
          ++pos_;
          closed = true;
        } else {
          open += '[';
        }
        break;
      case '"':
        ++pos_;
        // Neither UTF-8 nor surrogate pairs are checked in skipped strings.
        TARNELL_TRY(scan_string(nullptr, false));
        closed = true;
        break;
      // clang-format off
      case 't': TARNELL_TRY(expect_ident("true")); closed = true; break;
      case 'f': TARNELL_TRY(expect_ident("false")); closed = true; break;
      case 'n': TARNELL_TRY(expect_ident("null")); closed = true; break;
      // clang-format on
      default:
        if (data[pos_] == '-' || is_digit(data[pos_])) {
          // Without conversion the range is not checked, so 1e999 can be skipped although
          // read_value refuses it.
          TARNELL_TRY(parse_number(false));
          closed = true;
        } else {
          return fail(peek_error("expected value"));
        }
    }
    if (!closed) continue;
    // After a complete value: close levels until one wants another value.
    while (true) {
      // Returns with the cursor right after the value; a following comma or bracket belongs to the
      // container the caller is reading.
      if (open.empty()) return {};
      skip_space();
      bool in_object = open.back() == '{';
      if (pos_ == n) return fail(peek_error(in_object ? kEofObject : kEofList));
      char c = data[pos_];
      if (c == (in_object ? '}' : ']')) {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return fail(peek_error(in_object ? "expected `,` or `}`" : "expected `,` or `]`"));
      ++pos_;
      skip_space();
      if (pos_ < n && data[pos_] == (in_object ? '}' : ']')) return fail(peek_error(kTrailingComma));
      // In an object the next key and colon are consumed here, so the outer loop starts at a value
      // for both kinds of container.
      if (in_object) TARNELL_TRY(member_key());
      break;
    }
  }
}

namespace detail {

// With no names the array is not read. Two names are joined by "or", while three or more give a
// list such as "expected one of `a`, `b`, `c`", in the order passed in.
std::string unknown_field_message(std::string_view key, const std::string_view* names, std::size_t count) {
  std::string text = "unknown field `" + std::string(key) + "`, ";
  auto tick = [](std::string_view s) { return "`" + std::string(s) + "`"; };
  if (count == 0) return text + "there are no fields";
  if (count == 1) return text + "expected " + tick(names[0]);
  if (count == 2) return text + "expected " + tick(names[0]) + " or " + tick(names[1]);
  text += "expected one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i) text += ", ";
    text += tick(names[i]);
  }
  return text;
}

}  // namespace detail

}  // namespace tarnell::json
