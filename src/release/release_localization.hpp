#pragma once
// The language set of a release (and of the launcher configuration's game languages): language
// codes with their bit numbers in the files' language masks, and the code used when a requested
// language is not in the set.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::release {

struct Localization {
  std::string default_;                           // JSON key "default"
  std::map<std::string, std::uint8_t> languages;  // ordered by code; a code given twice keeps the later bit

  bool operator==(const Localization&) const = default;
};

struct LanguageBit {
  std::string code;  // the code as stored in `languages`
  std::uint8_t bit = 0;

  bool operator==(const LanguageBit&) const = default;
};

// 1 to 32 languages, `default_` one of them, every code two lowercase ASCII letters, every bit
// below 64 and used once; otherwise "Некорректный языковой состав".
Status validate_localization(const Localization& localization);

// The entry of `code` when the set holds it (exact comparison), else the entry of the default
// language. Only for a set that passed validate_localization: anything else ends the program.
LanguageBit language_bit(const Localization& localization, std::string_view code);

}  // namespace tarnell::release

template <>
struct tarnell::json::Record<tarnell::release::Localization> {
  using T = tarnell::release::Localization;
  static constexpr std::string_view name = "Localization";
  static constexpr auto members = std::tuple{required("default", &T::default_), required("languages", &T::languages)};
};
