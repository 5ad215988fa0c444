#pragma once
// The strict JSON reader: every JSON document the launcher reads goes through it.
//
// A record declares its members once and can then be read from a JSON object (members by name)
// or from a JSON array (members in declaration order):
//
//   struct Point { std::string name; std::uint16_t x = 0; std::vector<std::string> tags; };
//   template <> struct tarnell::json::Record<Point> {
//     static constexpr std::string_view name = "Point";      // errors say "struct Point"
//     static constexpr bool strict = false;                  // true: unknown members are errors
//     static constexpr auto members = std::tuple{
//         json::required("name", &Point::name),               // absent: "missing field `name`"
//         json::member("x", &Point::x),                       // absent: keeps the default
//         json::member("tags", &Point::tags)};
//   };
//   Result<Point> p = json::parse<Point>(text);
//
// The Record specialisation must be visible wherever the type is read. A type read its own way
// (a checked digest, an enumeration) specialises json::Bind instead:
//
//   template <> struct tarnell::json::Bind<Codec> {
//     static constexpr std::string_view expected = "a string";
//     static Status read(Reader& r, Codec& out) {
//       std::string s;
//       TARNELL_TRY(r.read_string(s, expected));
//       ... set `out`, or return fail(r.error_here("invalid value: ..."));
//     }
//   };
//
// Nested records, optional members and lists compose: std::vector<std::optional<Point>> works.
//
// Rules every reading follows:
// - Object form: a member named twice is "duplicate field `x`"; a name the record does not
//   declare is skipped (its value must still be well-formed JSON) or, for a strict record,
//   "unknown field `x`, expected one of `a`, `b`". Absent members keep the value the record's
//   default constructor gives them; absent required members are "missing field `x`".
// - Array form: elements are the members in declaration order; a short array leaves the rest at
//   their defaults unless one of them is required ("invalid length N, expected struct Point
//   with K elements", N the place of the first required member missing, counted from 0, so
//   for a record whose seventh member is the first required one every array of six elements or
//   fewer gives "invalid length 6"); anything after the last member is "trailing characters".
// - Member types: std::string ("a string", UTF-8 checked, escapes resolved), bool ("a boolean"),
//   the fixed-width integers ("u8" .. "u64", "i8" .. "i64": a fraction or exponent counts as
//   floating point and is refused; an integer outside the width is "invalid value: integer
//   `65536`, expected u16"), double ("f64"), std::vector<T> ("a sequence"), std::optional<T>
//   (null gives none), std::map<std::string, T> ("a map"; a name given twice keeps the later
//   value), json::Value (any JSON), and other records. Other types can be added by specialising
//   json::Bind<T> (see below).
// - Objects and arrays that are read nest at most 127 levels (the outermost counting as the
//   first); the 128th is "recursion limit exceeded". Skipped values have no depth limit and their
//   strings are only scanned, not checked for UTF-8.
// - Every error message ends with " at line L column C": L counts lines from 1, C is the byte
//   column of the character where reading stopped (the offending character itself counted; 0 when
//   nothing of that line was read, as for empty input). A value of the wrong type that is a
//   scalar is read whole first (the column of its last byte), an object or array is not entered
//   (the column just before it); bytes of a string that are not UTF-8 are reported after its
//   closing quote; a duplicate or unknown member name is reported just after the name, before
//   its ':' is looked at.
// - A string quoted in a message escapes '"', '\\', \0, \t, \r, \n and every character that is
//   not visible or combines with the one before it as \u{hex} ("a\0b", "\u{ad}").

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace tarnell::json {

// A parsed JSON tree, for members that take any JSON value.
using Value = nlohmann::json;

inline constexpr int kMaxDepth = 127;

// What the next value starts with.
enum class Token { end, object, array, string, number, boolean, null, invalid };

// A JSON number as written: integers kept exact, anything with a fraction, an exponent or
// beyond 64 bits as floating point.
struct Number {
  enum class Kind { unsigned_integer, negative_integer, floating } kind = Kind::unsigned_integer;
  std::uint64_t u = 0;  // unsigned_integer
  std::int64_t i = 0;   // negative_integer
  double d = 0;         // floating
};

// A pull reader over one JSON text. The text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  // Skips white space and tells what the next value is (end: the input is exhausted).
  Token peek();

  // Reads one value of the given kind. A value of another kind fails with the invalid-type
  // error "invalid type: <what was found>, expected <expected>".
  Status read_string(std::string& out, std::string_view expected = "a string");
  Result<bool> read_bool(std::string_view expected = "a boolean");
  Result<Number> read_number(std::string_view expected);
  Status read_null(std::string_view expected = "unit");
  // Any JSON value as a tree (depth counted, strings checked).
  Result<Value> read_value();
  // Any well-formed JSON value, discarded.
  Status skip_value();

  // Objects. begin_object enters a '{' (or fails with the invalid-type error naming
  // `expected`); next_key then yields each member name (false after the closing '}'); the
  // caller judges the name, then reads the ':' with colon() and reads or skips the member's
  // value before the next call. The key view stays valid until the next read.
  Status begin_object(std::string_view expected = "a map");
  Result<bool> next_key(std::string_view& key);
  Status colon();
  // Arrays: begin_array enters a '['; next_element is true when another element follows (the
  // caller reads it) and false after the closing ']'. end_array closes an array whose caller
  // wants no more elements: "trailing characters" (or "trailing comma") when one follows.
  Status begin_array(std::string_view expected = "a sequence");
  Result<bool> next_element();
  Status end_array();

  // After the top-level value: only white space may follow ("trailing characters").
  Status finish();

  // Errors at the reader's position. error_here: after the last byte read; error_at_key: just
  // after the closing quote of the last key; invalid_type: at the start of the next value,
  // describing it.
  Error error_here(std::string message) const;
  Error error_at_key(std::string message) const;
  Error invalid_type(std::string_view expected);
  // After a number just read: "invalid value: integer `N`, expected <expected>" for an integer
  // outside the caller's range, "invalid type: floating point `X`, expected <expected>" for a
  // number of the wrong kind.
  Error invalid_integer(const Number& n, std::string_view expected) const;
  Error number_type_error(const Number& n, std::string_view expected) const;

  std::size_t offset() const { return pos_; }
  std::string_view text() const { return text_; }

 private:
  Error error_at(std::size_t consumed, std::string_view message) const;
  Error peek_error(std::string_view message) const;
  Status enter(char open, std::string_view expected);
  Status scan_string(std::string* out, bool check_utf8);
  Status parse_escape(std::string* out, bool check);
  Result<Number> parse_number(bool convert);
  Status expect_ident(std::string_view rest);

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::size_t key_end_ = 0;
  bool first_[kMaxDepth + 1] = {};  // per open level: no member or element read yet
  std::string key_scratch_;
};

// ---- Binding declared types -------------------------------------------------------------------

// Specialise for a type that is read as a record (see the top of this file).
template <class T>
struct Record;

template <class T, class M>
struct Member {
  std::string_view name;
  M T::*field;
  bool required;
};

// A member that keeps its default when absent.
template <class T, class M>
constexpr Member<T, M> member(std::string_view name, M T::*field) {
  return {name, field, false};
}
// A member that must be present.
template <class T, class M>
constexpr Member<T, M> required(std::string_view name, M T::*field) {
  return {name, field, true};
}

// How one C++ type is read. Specialise with
//   static constexpr std::string_view expected = "...";   // for the invalid-type error
//   static Status read(Reader& r, T& out);
template <class T, class = void>
struct Bind;

// Reads one value of T at the reader's position into `out`.
template <class T>
Status read(Reader& r, T& out) {
  return Bind<T>::read(r, out);
}

// Reads the whole text as one value of T, with only white space after it.
template <class T>
Result<T> parse(std::string_view text) {
  Reader r(text);
  T out{};
  TARNELL_TRY(read(r, out));
  TARNELL_TRY(r.finish());
  return out;
}

template <>
struct Bind<std::string> {
  static constexpr std::string_view expected = "a string";
  static Status read(Reader& r, std::string& out) { return r.read_string(out, expected); }
};

template <>
struct Bind<bool> {
  static constexpr std::string_view expected = "a boolean";
  static Status read(Reader& r, bool& out) {
    out = TARNELL_TRY(r.read_bool(expected));
    return {};
  }
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  // clang-format off
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
  // clang-format on
}
}  // namespace detail

template <class T>
struct Bind<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(sizeof(T) <= 8 && !std::is_same_v<T, char>, "use a fixed-width integer type");
  static constexpr std::string_view expected = detail::integer_name<T>();
  static Status read(Reader& r, T& out) {
    Number n = TARNELL_TRY(r.read_number(expected));
    using L = std::numeric_limits<T>;
    if (n.kind == Number::Kind::floating) return fail(r.number_type_error(n, expected));
    if (n.kind == Number::Kind::unsigned_integer) {
      if (n.u > static_cast<std::uint64_t>(L::max())) return fail(r.invalid_integer(n, expected));
      out = static_cast<T>(n.u);
    } else {
      if constexpr (std::is_unsigned_v<T>) {
        return fail(r.invalid_integer(n, expected));
      } else {
        if (n.i < static_cast<std::int64_t>(L::min())) return fail(r.invalid_integer(n, expected));
        out = static_cast<T>(n.i);
      }
    }
    return {};
  }
};

template <>
struct Bind<double> {
  static constexpr std::string_view expected = "f64";
  static Status read(Reader& r, double& out) {
    Number n = TARNELL_TRY(r.read_number(expected));
    switch (n.kind) {
      case Number::Kind::unsigned_integer: out = static_cast<double>(n.u); break;
      case Number::Kind::negative_integer: out = static_cast<double>(n.i); break;
      case Number::Kind::floating: out = n.d; break;
    }
    return {};
  }
};

template <>
struct Bind<Value> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Status read(Reader& r, Value& out) {
    out = TARNELL_TRY(r.read_value());
    return {};
  }
};

template <class T>
struct Bind<std::vector<T>> {
  static constexpr std::string_view expected = "a sequence";
  static Status read(Reader& r, std::vector<T>& out) {
    TARNELL_TRY(r.begin_array(expected));
    out.clear();
    while (TARNELL_TRY(r.next_element())) {
      out.emplace_back();
      TARNELL_TRY(json::read(r, out.back()));
    }
    return {};
  }
};

template <class T>
struct Bind<std::optional<T>> {
  static constexpr std::string_view expected = "option";
  static Status read(Reader& r, std::optional<T>& out) {
    if (r.peek() == Token::null) {
      TARNELL_TRY(r.read_null());
      out.reset();
      return {};
    }
    out.emplace();
    return json::read(r, *out);
  }
};

// Maps keep the later value of a name given twice.
template <class V, class C, class A>
struct Bind<std::map<std::string, V, C, A>> {
  static constexpr std::string_view expected = "a map";
  static Status read(Reader& r, std::map<std::string, V, C, A>& out) {
    TARNELL_TRY(r.begin_object(expected));
    out.clear();
    std::string_view key;
    while (TARNELL_TRY(r.next_key(key))) {
      std::string name(key);  // the view does not outlive the value's reading
      TARNELL_TRY(r.colon());
      V value{};
      TARNELL_TRY(json::read(r, value));
      out.insert_or_assign(std::move(name), std::move(value));
    }
    return {};
  }
};

namespace detail {

std::string unknown_field_message(std::string_view key, const std::string_view* names, std::size_t count);

// clang-format off
template <class T>
struct RecordReader {
  using R = Record<T>;
  static constexpr std::size_t N = std::tuple_size_v<std::remove_cvref_t<decltype(R::members)>>;
  static constexpr std::string_view struct_name() { return R::name; }
  static constexpr bool strict() {
    if constexpr (requires { R::strict; }) return R::strict;
    else return false;
  }

  static std::string expected_text() { return "struct " + std::string(R::name); }

  static std::size_t find(std::string_view key) {
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      std::size_t found = N;
      (void)((key == std::get<I>(R::members).name ? (found = I, true) : false) || ...);
      return found;
    }(std::make_index_sequence<N>{});
  }

  static Status read_member(Reader& r, T& out, std::size_t index) {
    Status st;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (st = json::read(r, out.*(std::get<I>(R::members).field)), true)
                         : false) ||
             ...);
    }(std::make_index_sequence<N>{});
    return st;
  }

  static std::string_view name_of(std::size_t index) {
    std::string_view name;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (name = std::get<I>(R::members).name, true) : false) || ...);
    }(std::make_index_sequence<N>{});
    return name;
  }

  static bool required_at(std::size_t index) {
    bool req = false;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((index == I ? (req = std::get<I>(R::members).required, true) : false) || ...);
    }(std::make_index_sequence<N>{});
    return req;
  }

  static Status read(Reader& r, T& out) {
    Token t = r.peek();
    if (t == Token::object) return read_object(r, out);
    if (t == Token::array) return read_array(r, out);
    return fail(r.invalid_type(expected_text()));
  }

  static Status read_object(Reader& r, T& out) {
    TARNELL_TRY(r.begin_object());
    bool seen[N > 0 ? N : 1] = {};
    std::string_view key;
    while (TARNELL_TRY(r.next_key(key))) {
      std::size_t index = find(key);
      if (index == N) {
        if constexpr (strict()) {
          std::string_view names[N > 0 ? N : 1];
          for (std::size_t i = 0; i < N; ++i) names[i] = name_of(i);
          return fail(r.error_at_key(unknown_field_message(key, names, N)));
        }
        TARNELL_TRY(r.colon());
        TARNELL_TRY(r.skip_value());
        continue;
      }
      if (seen[index])
        return fail(r.error_at_key("duplicate field `" + std::string(key) + "`"));
      seen[index] = true;
      TARNELL_TRY(r.colon());
      TARNELL_TRY(read_member(r, out, index));
    }
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && required_at(i))
        return fail(r.error_here("missing field `" + std::string(name_of(i)) + "`"));
    }
    return {};
  }

  static Status read_array(Reader& r, T& out) {
    TARNELL_TRY(r.begin_array());
    std::size_t given = 0;
    for (; given < N; ++given) {
      if (!TARNELL_TRY(r.next_element())) break;
      TARNELL_TRY(read_member(r, out, given));
    }
    if (given == N) return r.end_array();
    for (std::size_t i = given; i < N; ++i) {
      if (required_at(i))
        return fail(r.error_here("invalid length " + std::to_string(i) + ", expected " +
                                 expected_text() + " with " + std::to_string(N) +
                                 (N == 1 ? " element" : " elements")));
    }
    return {};
  }
};
// clang-format on

}  // namespace detail

template <class T>
struct Bind<T, std::void_t<decltype(Record<T>::members)>> {
  static Status read(Reader& r, T& out) { return detail::RecordReader<T>::read(r, out); }
};

}  // namespace tarnell::json
