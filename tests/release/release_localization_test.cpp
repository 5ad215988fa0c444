/*
 * Checks the language set of a release in three steps: reading it from JSON, validating it, and
 * looking up the bit of a language. Reading checks only shape and integer range, so validation has
 * to come before a lookup, which relies on the default being in the set.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "release/release_localization.hpp"

namespace tarnell::release {
namespace {

TEST(Localization, Validation) {
  struct Case {
    Localization set;
    bool ok;
  };
  // Codes run from "aa" to "az", then from "ba"; entry 32 is "bg" and goes only into the larger
  // map. Its bit, 32, is valid and unused, so that map fails on its size alone.
  std::map<std::string, std::uint8_t> thirty_two, thirty_three;
  for (int i = 0; i < 33; ++i) {
    std::string code{static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
    if (i < 32) thirty_two[code] = static_cast<std::uint8_t>(i);
    thirty_three[code] = static_cast<std::uint8_t>(i);
  }
  const std::vector<Case> cases = {
      {{"en", {{"en", 9}}}, true},
      {{"ru", {{"en", 9}, {"uk", 12}, {"ru", 8}}}, true},
      {{"aa", thirty_two}, true},
      {{"aa", thirty_three}, false},
      {{"en", {}}, false},
      {{"de", {{"en", 9}}}, false},  // default not in the set
      {{"EN", {{"EN", 9}}}, false},  // codes are lower case
      {{"eng", {{"eng", 9}}}, false},
      {{"e1", {{"e1", 9}}}, false},
      {{"en", {{"en", 63}}}, true},
      {{"en", {{"en", 64}}}, false},
      {{"en", {{"en", 1}, {"ru", 1}}}, false},  // a bit used twice
  };
  for (const auto& c : cases) {
    auto st = validate_localization(c.set);
    EXPECT_EQ(bool(st), c.ok) << c.set.default_ << " " << c.set.languages.size();
    if (!st) {
      EXPECT_EQ(st.error().message, "Некорректный языковой состав");
    }
  }
}

TEST(Localization, LanguageBitFallsBackToTheDefault) {
  Localization set{"en", {{"en", 0}, {"ru", 1}}};
  EXPECT_EQ(language_bit(set, "ru"), (LanguageBit{"ru", 1}));
  EXPECT_EQ(language_bit(set, "xx"), (LanguageBit{"en", 0}));
  EXPECT_EQ(language_bit(set, "RU"), (LanguageBit{"en", 0}));  // exact comparison
  // A set without its own default leaves nothing to fall back on, and the lookup ends the process
  // instead of returning an error.
  EXPECT_DEATH(language_bit(Localization{"en", {}}, "en"), "internal error");
}

TEST(Localization, ReadsFromJson) {
  auto set = json::parse<Localization>(R"({"default": "en", "languages": {"en": 0, "ru": 1, "en": 2}})");
  ASSERT_TRUE(set) << set.error().message;
  // A repeated language code is not an error: the last value wins, so "en" has 2.
  EXPECT_EQ(set->languages, (std::map<std::string, std::uint8_t>{{"en", 2}, {"ru", 1}}));
  auto array = json::parse<Localization>(R"(["uk", {"uk": 3}])");
  ASSERT_TRUE(array) << array.error().message;
  EXPECT_EQ(*array, (Localization{"uk", {{"uk", 3}}}));
  EXPECT_EQ(json::parse<Localization>(R"(["uk"])").error().message,
            "invalid length 1, expected struct Localization with 2 elements at line 1 column 6");
  EXPECT_EQ(json::parse<Localization>(R"({"default": "en"})").error().message,
            "missing field `languages` at line 1 column 17");
  // 256 is the first value that does not fit the 8-bit field; column 41 is its last digit.
  EXPECT_EQ(json::parse<Localization>(R"({"default": "en", "languages": {"en": 256}})").error().message,
            "invalid value: integer `256`, expected u8 at line 1 column 41");
}

}  // namespace
}  // namespace tarnell::release
