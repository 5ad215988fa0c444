#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"
#include "support/secret.hpp"
#include "support/sha256.hpp"
#include "support/unicode.hpp"

namespace tarnell {
namespace {

TEST(Hex, RoundTripsAndRefusesBadInput) {
  const std::uint8_t bytes[] = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(to_hex(bytes), "000fa5ff");
  auto back = from_hex("000FA5ff");
  ASSERT_TRUE(back);
  EXPECT_EQ(std::vector<std::uint8_t>(std::begin(bytes), std::end(bytes)), *back);
  EXPECT_FALSE(from_hex("abc"));
  EXPECT_FALSE(from_hex("zz"));
  EXPECT_TRUE(is_lower_hex("00ff", 4));
  EXPECT_FALSE(is_lower_hex("00FF", 4));
  EXPECT_FALSE(is_lower_hex("00ff", 6));
}

// Digests (64 characters) take a path of their own: every character next to the two ranges, in
// any position, is refused.
TEST(Hex, DigestLengthCheckRefusesTheNeighboursOfBothRanges) {
  const std::string good = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
  EXPECT_TRUE(is_lower_hex(good, 64));
  for (char bad : std::string("/:`gAF\x00\x80\xff", 9)) {
    for (std::size_t at : {0u, 15u, 16u, 63u}) {
      std::string text = good;
      text[at] = bad;
      EXPECT_FALSE(is_lower_hex(text, 64)) << int(static_cast<unsigned char>(bad)) << " at " << at;
    }
  }
}

TEST(Sha256, KnownVectorsAndIncrementalFeedAgree) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  Sha256 h;
  h.update("a");
  h.update("bc");
  EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
  h.update("abc");  // ready again after finish
  EXPECT_EQ(to_hex(h.finish()), sha256_hex("abc"));
}

TEST(Random, TokensAreFreshLowercaseHex) {
  auto a = random_hex_token(), b = random_hex_token();
  EXPECT_TRUE(is_lower_hex(a, 32));
  EXPECT_NE(a, b);
}

TEST(Secret, ConstantTimeComparisonAndWiping) {
  const std::string key(32, '\x5a');
  for (std::size_t i : {std::size_t{0}, std::size_t{15}, std::size_t{31}}) {
    std::string other = key;
    other[i] ^= 0x01;
    EXPECT_FALSE(constant_time_equal(key, other)) << "differs at " << i;
  }
  EXPECT_TRUE(constant_time_equal(key, std::string(32, '\x5a')));
  EXPECT_FALSE(constant_time_equal(key, key.substr(0, 31)));
  EXPECT_TRUE(constant_time_equal(std::string_view(), std::string_view()));

  std::string secret = "s3cr3t";
  { ScopedWipe wipe{secret}; }
  EXPECT_TRUE(secret.empty());
}

TEST(Unicode, Utf16LengthCountsSurrogatePairsAndRefusesMalformedText) {
  struct Case {
    std::string text;
    std::optional<std::size_t> units;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"\xd0\xb6", 1},                 // U+0436
      {"\xe2\x82\xac", 1},             // U+20AC
      {"\xf0\x9f\x98\x80", 2},         // U+1F600
      {"\xc0\xaf", std::nullopt},      // overlong
      {"\xed\xa0\x80", std::nullopt},  // surrogate
      {"\xe2\x82", std::nullopt},      // cut short
      {"\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
  EXPECT_EQ(to_valid_utf8("a\xffz"), "a\xef\xbf\xbdz");
}

// Repair and lowering over runs of ASCII between other text: each bad byte becomes one U+FFFD
// wherever it stands, and lowering leaves everything but letters as it was.
TEST(Unicode, RepairAndLowerAcrossAsciiRuns) {
  const std::string bad = "\xef\xbf\xbd";
  struct Case {
    std::string text, valid, lower;
  };
  const std::vector<Case> cases = {
      {"", "", ""},
      {"Data/Sub_1.DAT", "Data/Sub_1.DAT", "data/sub_1.dat"},
      {"\xff", bad, bad},
      {"AB\xff", "AB" + bad, "ab" + bad},
      {"\xff"
       "AB",
       bad + "AB", bad + "ab"},
      {"A\xe2\x82", "A" + bad + bad, "a" + bad + bad},                     // cut short at the end
      {"\xd0\x96X/\xd0\xb6", "\xd0\x96X/\xd0\xb6", "\xd0\xb6x/\xd0\xb6"},  // Ж and ж
      {"Q\xc3\x89\xff\xc3\x89Q", "Q\xc3\x89" + bad + "\xc3\x89Q", "q\xc3\xa9" + bad + "\xc3\xa9q"},  // É
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_valid_utf8(c.text), c.valid) << c.text;
    EXPECT_EQ(unicode_lower(c.text), c.lower) << c.text;
  }
}

TEST(Error, CarriesCauseChainAndOsKind) {
  Error inner = Error::from_os(ENOENT, "open");
  EXPECT_TRUE(inner.is_not_found());
  Error outer = Error::wrap("Не удалось прочитать файл", inner);
  EXPECT_EQ(outer.message, "Не удалось прочитать файл");
  EXPECT_TRUE(outer.is_not_found());
  EXPECT_NE(outer.full_text().find("open: "), std::string::npos);
  EXPECT_TRUE(cancelled_error().is_cancelled());

  auto f = []() -> Result<int> { return fail("x"); };
  auto g = [&]() -> Result<int> {
    int v = TARNELL_TRY(f());
    return v + 1;
  };
  EXPECT_EQ(g().error().message, "x");
}

}  // namespace
}  // namespace tarnell
