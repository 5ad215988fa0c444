#pragma once
// Letter case and white space of ASCII only: the folding that file names, extensions, executables
// and protocol names are compared with where the launcher ignores case, and the trimming of text
// lines. Bytes above ASCII stay as they are; the full Unicode mapping and Unicode white space live
// in support/unicode.hpp and are used only where a rule names them.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnell {

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

inline bool is_ascii(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Equal when the A-Z letters are compared without regard to case and every other byte exactly.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

constexpr bool ascii_istarts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

constexpr bool ascii_iends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && ascii_iequals(text.substr(text.size() - suffix.size()), suffix);
}

// The white space of the C locale: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view kAsciiWhiteSpace = " \t\n\v\f\r";

// `text` without the bytes of `front` at its start and the bytes of `back` at its end: a reader
// names what its format lets stand around a value, for example " \t" in front and " \t\r" behind
// where a line may end in CR LF.
constexpr std::string_view ascii_trim(std::string_view text, std::string_view front, std::string_view back) {
  const std::size_t first = text.find_first_not_of(front);
  if (first == std::string_view::npos) return text.substr(text.size());
  text.remove_prefix(first);
  const std::size_t last = text.find_last_not_of(back);
  return text.substr(0, last == std::string_view::npos ? 0 : last + 1);
}

constexpr std::string_view ascii_trim(std::string_view text, std::string_view set = kAsciiWhiteSpace) {
  return ascii_trim(text, set, set);
}

}  // namespace tarnell
