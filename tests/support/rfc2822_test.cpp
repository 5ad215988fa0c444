#include <gtest/gtest.h>

#include "support/rfc2822.hpp"

namespace tarnell {
namespace {

TEST(ParseRfc2822, FormsAndZones) {
  // 1,700,000,000 is Tue, 14 Nov 2023 22:13:20 UTC.
  struct Case {
    const char* text;
    std::int64_t seconds;
  } cases[] = {
      {"Tue, 14 Nov 2023 22:13:20 GMT", 1'700'000'000},   {"tue, 14 nov 2023 22:13:20 ut", 1'700'000'000},
      {"14 Nov 2023 23:13:20 +0100", 1'700'000'000},      {"Tue, 14 Nov 2023 17:13:20 EST", 1'700'000'000},
      {"Tue, 14 Nov 2023 14:13:20 -0800", 1'700'000'000}, {"14 Nov 23 22:13 Z", 1'700'000'000 - 20},
      {"Thu, 29 Feb 2024 00:00:00 +0000", 1'709'164'800}, {"Thu, 1 Jan 1970 00:00:00 GMT", 0},
  };
  for (const auto& c : cases) {
    auto got = parse_rfc2822(c.text);
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(*got, c.seconds) << c.text;
  }
}

TEST(ParseRfc2822, RefusesWhatIsNoSuchDate) {
  for (const char* text :
       {"", "120", "Tue 14 Nov 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:20", "Tue, 30 Feb 2023 22:13:20 GMT",
        "Tue, 14 Nov 2023 24:00:00 GMT", "Tue, 14 Foo 2023 22:13:20 GMT", "Tue, 14 Nov 2023 22:13:20 +01",
        "Tue, 14 Nov 2023 22:13:20 GMT trailing", "2023-11-14T22:13:20Z"}) {
    auto got = parse_rfc2822(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().message, "Некорректная дата RFC 2822") << text;
  }
}

}  // namespace
}  // namespace tarnell
