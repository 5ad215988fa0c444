#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/base64.hpp"
#include "support/random.hpp"
#include "support/rfc3339.hpp"

namespace tarnell {
namespace {

std::string as_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

TEST(Base64, KnownVectorsRoundTrip) {
  // clang-format off
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},       {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"},
  };
  // clang-format on
  for (auto [plain, encoded] : vectors) {
    EXPECT_EQ(base64_encode(std::string_view(plain)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(as_text(*back), plain);
  }
  std::vector<std::uint8_t> random(1000);
  random_bytes(random);
  for (std::size_t n = 0; n < random.size(); n += 37) {
    std::span<const std::uint8_t> part(random.data(), n);
    auto back = base64_decode(base64_encode(part));
    ASSERT_TRUE(back);
    EXPECT_TRUE(std::equal(back->begin(), back->end(), part.begin(), part.end()));
  }
}

TEST(Base64, RefusesEveryNonCanonicalForm) {
  const char* bad[] = {
      "Zg",          // missing padding
      "Zg=",         // short padding
      "Zm8",         // missing padding
      "Zg===",       // surplus padding
      "Zm9v====",    // a whole group of padding
      "Z===",        // a lone final symbol
      "Zh==",        // non-zero bits after the data
      "Zm9=",        // non-zero bits after the data
      "Zm9v\nYmFy",  // line break
      "Zm9v YmFy",   // space
      " Zm9v",       // leading space
      "Zm9v\r\n",    // trailing line break
      "Zg==Zg==",    // padding inside
      "Zm-v",        // URL-safe alphabet
      "Zm_v",       "Zm9v\xc3\xa9==",
  };
  for (const char* text : bad) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, "Некорректный Base64") << text;
  }
}

TEST(Rfc3339, ParsesVariantsToTheNanosecond) {
  struct Case {
    const char* text;
    std::int64_t seconds;
    std::uint32_t nanos;
  };
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2024-02-29T12:34:56Z", 1709210096, 0},
      {"2024-02-29t12:34:56z", 1709210096, 0},
      {"2024-02-29T12:34:56.5Z", 1709210096, 500'000'000},
      {"2024-02-29T12:34:56.123456789Z", 1709210096, 123'456'789},
      {"2024-02-29T12:34:56.1234567891234Z", 1709210096, 123'456'789},
      {"2024-02-29T15:34:56+03:00", 1709210096, 0},
      {"2024-02-29T12:04:56-00:30", 1709210096, 0},
      {"2024-02-29T12:34:56-00:00", 1709210096, 0},
      {"1969-12-31T23:59:59.999999999Z", -1, 999'999'999},
      {"2016-12-31T23:59:60Z", 1483228800, 0},  // leap second: the next minute's first second
      {"0000-01-01T00:00:00Z", -62167219200, 0},
      {"9999-12-31T23:59:59Z", 253402300799, 0},
  };
  for (const auto& c : cases) {
    auto t = parse_rfc3339(c.text);
    ASSERT_TRUE(t) << c.text << ": " << t.error().full_text();
    EXPECT_EQ(t->seconds, c.seconds) << c.text;
    EXPECT_EQ(t->nanos, c.nanos) << c.text;
  }
}

TEST(Rfc3339, RefusesMalformedDates) {
  const char* bad[] = {
      "",
      "2024-02-29",
      "2024-02-29T12:34:56",   // no zone
      "2024-02-29 12:34:56Z",  // space separator
      "2023-02-29T12:34:56Z",  // not a leap year
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-04-31T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T23:60:00Z",
      "2024-01-01T23:59:61Z",
      "2024-01-01T00:00:00.Z",  // empty fraction
      "2024-01-01T00:00:00+0300",
      "2024-01-01T00:00:00+24:00",
      "2024-01-01T00:00:00+03:60",
      "2024-01-01T00:00:00Z ",
      "2024-1-01T00:00:00Z",
      "+2024-01-01T00:00:00Z",
      "2024-01-01T00:00:00,5Z",
  };
  for (const char* text : bad) {
    auto t = parse_rfc3339(text);
    ASSERT_FALSE(t) << text;
    EXPECT_EQ(t.error().message, "Некорректная дата RFC 3339") << text;
  }
}

TEST(Rfc3339, FormatsBackAndOrders) {
  for (const char* text : {"2024-02-29T12:34:56Z", "2024-02-29T12:34:56.5Z", "1969-12-31T23:59:59.000000001Z",
                           "0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    auto t = parse_rfc3339(text);
    ASSERT_TRUE(t);
    EXPECT_EQ(format_rfc3339(*t), text);
  }
  auto a = *parse_rfc3339("2024-01-01T00:00:00.000000001Z");
  auto b = *parse_rfc3339("2024-01-01T00:00:00Z");
  EXPECT_LT(b, a);
  EXPECT_EQ(b.plus_seconds(3600), *parse_rfc3339("2024-01-01T02:00:00+01:00"));
  EXPECT_LT(parse_rfc3339("2020-01-01T00:00:00Z")->seconds, utc_now().seconds);
}

}  // namespace
}  // namespace tarnell
