#pragma once
// Writing JSON: records from the member lists that the reader declares (json::Record), in
// declaration order, compact or in the indented layout of settings.json; and the string piece
// for the few texts that are not records.

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "support/json.hpp"

namespace tarnell::json {

// Appends `text` as a JSON string: quotes, backslashes and control characters escaped, other
// text as UTF-8. Text must be UTF-8 (debug builds stop on a breach); a malformed sequence is
// written as U+FFFD so that the output is valid JSON in any case.
void append_string(std::string& out, std::string_view text);

// How one C++ type is written, the counterpart of Bind: std::string as a JSON string, bool, the
// fixed-width integers in decimal, std::optional (none: null), std::vector (an array),
// std::map<std::string, V> (an object in the map's order) and records (an object with every
// declared member, in declaration order). Nothing is written between tokens.
template <class T, class = void>
struct Emit;

template <class T>
void write(std::string& out, const T& value) {
  Emit<T>::write(out, value);
}

template <>
struct Emit<std::string> {
  static void write(std::string& out, const std::string& value) { append_string(out, value); }
};

template <>
struct Emit<bool> {
  static void write(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <class T>
struct Emit<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static_assert(sizeof(T) <= 8 && !std::is_same_v<T, char>, "use a fixed-width integer type");
  static void write(std::string& out, T value) {
    char buffer[24];
    out.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
  }
};

template <class T>
struct Emit<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& value) {
    if (value)
      json::write(out, *value);
    else
      out += "null";
  }
};

template <class T>
struct Emit<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& values) {
    out += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out += ',';
      json::write(out, values[i]);
    }
    out += ']';
  }
};

template <class V, class C, class A>
struct Emit<std::map<std::string, V, C, A>> {
  static void write(std::string& out, const std::map<std::string, V, C, A>& values) {
    out += '{';
    bool first = true;
    for (const auto& [name, value] : values) {
      if (!first) out += ',';
      first = false;
      append_string(out, name);
      out += ':';
      json::write(out, value);
    }
    out += '}';
  }
};

namespace detail {

// Every declared member of the record in declaration order, each as its name, `colon` and its
// value, with `comma` between them.
template <class T>
void write_members(std::string& out, const T& record, std::string_view comma, std::string_view colon) {
  bool first = true;
  auto one = [&](std::string_view name, const auto& value) {
    if (!first) out += comma;
    first = false;
    append_string(out, name);
    out += colon;
    json::write(out, value);
  };
  std::apply([&](const auto&... m) { (one(m.name, record.*(m.field)), ...); }, Record<T>::members);
}

}  // namespace detail

template <class T>
struct Emit<T, std::void_t<decltype(Record<T>::members)>> {
  static void write(std::string& out, const T& record) {
    out += '{';
    detail::write_members(out, record, ",", ":");
    out += '}';
  }
};

// The value as compact JSON text.
template <class T>
std::string to_text(const T& value) {
  std::string out;
  json::write(out, value);
  return out;
}

// A record in the layout of settings.json: "{", one member a line indented by two spaces with
// ": " after its name, "}" on a line of its own; member values are written compact.
template <class T>
std::string to_indented_text(const T& record) {
  std::string out = "{\n  ";
  detail::write_members(out, record, ",\n  ", ": ");
  out += "\n}";
  return out;
}

}  // namespace tarnell::json
