#include "support/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tarnell {
namespace {

// The neighbours of the letter ranges ('@' '[' '`' '{') and the bytes of "Ё" (D0 81) and of
// Latin-1 "À" (C0) stay as they are: only A-Z and a-z change.
TEST(AsciiCase, FoldsOnlyTheAsciiLetters) {
  EXPECT_EQ(ascii_lower("@AZ[`az{ L2.EXE \xD0\x81\xC0"), "@az[`az{ l2.exe \xD0\x81\xC0");
  EXPECT_EQ(ascii_upper("@AZ[`az{ l2.exe \xD0\x81\xC0"), "@AZ[`AZ{ L2.EXE \xD0\x81\xC0");
  EXPECT_EQ(ascii_lower(""), "");
  static_assert(ascii_lower('Q') == 'q' && ascii_lower('@') == '@' && ascii_upper('q') == 'Q' &&
                ascii_upper('`') == '`');
}

TEST(AsciiCase, ComparesWithoutCaseOnlyTheLetters) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  // clang-format off
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST",           "host",           true},
      {"",               "",               true},
      {"hos",            "host",           false},  // lengths differ
      {"@",              "`",              false},  // 0x40 and 0x60 differ by the case bit only
      {"[",              "{",              false},
      {"\xD0\x81",       "\xD1\x91",       false},  // Ё and ё: beyond ASCII nothing folds
      {"\xC0",           "\xE0",           false},  // À and à in Latin-1
  };
  // clang-format on
  for (const Case& c : cases) {
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
    EXPECT_EQ(ascii_iequals(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
  EXPECT_TRUE(ascii_istarts_with("Retry-After: 5", "retry-after"));
  EXPECT_FALSE(ascii_istarts_with("Retry", "retry-after"));
  EXPECT_TRUE(ascii_iends_with("system/Part.QVPART", ".qvpart"));
  EXPECT_TRUE(ascii_iends_with(".qvpart", ".QVPART"));
  EXPECT_FALSE(ascii_iends_with("qvpart", ".qvpart"));
  EXPECT_FALSE(ascii_iends_with("a.qvpar", ".qvpart"));
}

// The sets the readers use: all ASCII white space (the start check's version file), blanks alone
// (a Host or Retry-After value), blanks in front and CR LF also behind (an HTTP header line), and
// blanks in front and a CR also behind (a desktop entry's line, the test double's header line).
TEST(AsciiTrim, TakesTheFrontAndBackSetsOnlyFromTheirOwnEnds) {
  struct Case {
    std::string_view text, front, back, trimmed;
  };
  // clang-format off
  const Case cases[] = {
      {" \t\n\v\f\r1.2.3\r\n\f\v", kAsciiWhiteSpace, kAsciiWhiteSpace, "1.2.3"},
      {"1 .\t2",                   kAsciiWhiteSpace, kAsciiWhiteSpace, "1 .\t2"},  // inner white space stays
      {" \t\r\n",                  kAsciiWhiteSpace, kAsciiWhiteSpace, ""},
      {"",                         kAsciiWhiteSpace, kAsciiWhiteSpace, ""},
      {"\xC2\xA0x\xC2\xA0",        kAsciiWhiteSpace, kAsciiWhiteSpace, "\xC2\xA0x\xC2\xA0"},  // no-break space is not ASCII
      {" \t5 \t",                  " \t",            " \t",            "5"},
      {"\r5\n",                    " \t",            " \t",            "\r5\n"},
      {" \tgzip \t\r\n",           " \t",            " \t\r\n",        "gzip"},
      {"\r\ngzip",                 " \t",            " \t\r\n",        "\r\ngzip"},  // a line break in front stays
      {"\r\n",                     " \t",            " \t\r\n",        ""},
      {"\t \t",                    " \t",            " \t\r\n",        ""},
      {"Exec=x \r",                " \t",            " \t\r",          "Exec=x"},
      {"Exec=x\r\n",               " \t",            " \t\r",          "Exec=x\r\n"},  // a line feed behind stays
      {"x",                        "",               "",               "x"},
  };
  // clang-format on
  for (const Case& c : cases) EXPECT_EQ(ascii_trim(c.text, c.front, c.back), c.trimmed) << '"' << c.text << '"';
  EXPECT_EQ(ascii_trim("\v 1.2.3 \f"), "1.2.3");
  EXPECT_EQ(ascii_trim(" \t5\t ", " \t"), "5");
  static_assert(ascii_trim("  x\r\n") == "x");
}

}  // namespace
}  // namespace tarnell
