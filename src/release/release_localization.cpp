/*
 * Checks a language set and resolves a requested code to its entry. language_bit relies on
 * validate_localization having passed, since that guarantees the default code is present for the
 * fallback.
 */
#include "release/release_localization.hpp"

#include <cstdio>
#include <cstdlib>

namespace tarnell::release {

namespace {
constexpr std::string_view kBadLanguageSet = "Некорректный языковой состав";

bool is_language_code(std::string_view code) {
  return code.size() == 2 && code[0] >= 'a' && code[0] <= 'z' && code[1] >= 'a' && code[1] <= 'z';
}
}  // namespace

Status validate_localization(const Localization& localization) {
  const auto& languages = localization.languages;
  if (languages.empty() || languages.size() > 32 || !languages.contains(localization.default_))
    return fail(std::string(kBadLanguageSet));
  std::uint64_t used = 0;
  for (const auto& [code, bit] : languages) {
    if (!is_language_code(code) || bit > 63) return fail(std::string(kBadLanguageSet));
    // The bit is at most 63 here, so the shift stays within the 64-bit mask. Two codes that both
    // claim bit 3 meet at mask 8, and the second one fails.
    std::uint64_t mask = std::uint64_t{1} << bit;
    if (used & mask) return fail(std::string(kBadLanguageSet));
    used |= mask;
  }
  return {};
}

LanguageBit language_bit(const Localization& localization, std::string_view code) {
  auto it = localization.languages.find(std::string(code));
  if (it == localization.languages.end()) it = localization.languages.find(localization.default_);
  if (it == localization.languages.end()) {
    // The caller passed a set that validate_localization refuses.
    std::fputs("internal error: language set without its default language\n", stderr);
    std::abort();
  }
  // Returns the code found, which tells the caller when the default was used instead.
  return {it->first, it->second};
}

}  // namespace tarnell::release
