#pragma once
// Reading the answers of the master-account site with the strict JSON reader: a member named
// twice, a value of the wrong type or bytes after the value fail, and a member whose absence or
// wrong type has its own error text can be told apart from the rest.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::account {

inline constexpr std::string_view kBadAnswerJson = "Некорректный ответ JSON";

// A member read without a type error of the reader: `present` tells whether the answer named
// it at all, `value` holds it only when it had the wanted type (a string; an integer from 0 to
// 2^64-1 written without fraction or exponent). Anything else is skipped, so the caller can
// answer with its own text.
template <class T>
struct Loose {
  bool present = false;
  std::optional<T> value;
};

// Any JSON value, like json::Value, except that an object naming a member twice is refused
// ("duplicate field `x`") at every depth.
struct StrictValue {
  json::Value value;
};

// The whole answer read as record T; the reader's error is the cause of "Некорректный ответ JSON".
template <class T>
Result<T> read_account_answer(std::string_view body) {
  auto parsed = json::parse<T>(body);
  if (!parsed) return fail(Error::wrap(std::string(kBadAnswerJson), std::move(parsed).error()));
  return parsed;
}

// True when the answer's value is a JSON object (white space before it allowed).
inline bool answer_is_object(std::string_view body) {
  json::Reader reader(body);
  return reader.peek() == json::Token::object;
}

}  // namespace tarnell::account

namespace tarnell::json {

template <>
struct Bind<account::StrictValue> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Status read(Reader& r, account::StrictValue& out);
};

template <>
struct Bind<account::Loose<std::string>> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Status read(Reader& r, account::Loose<std::string>& out) {
    out.present = true;
    if (r.peek() != Token::string) return r.skip_value();
    std::string text;
    TARNELL_TRY(r.read_string(text));
    out.value = std::move(text);
    return {};
  }
};

template <>
struct Bind<account::Loose<std::uint64_t>> {
  static constexpr std::string_view expected = "any valid JSON value";
  static Status read(Reader& r, account::Loose<std::uint64_t>& out) {
    out.present = true;
    if (r.peek() != Token::number) return r.skip_value();
    Number n = TARNELL_TRY(r.read_number("u64"));
    if (n.kind == Number::Kind::unsigned_integer) out.value = n.u;
    return {};
  }
};

}  // namespace tarnell::json
