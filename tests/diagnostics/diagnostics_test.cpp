#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "common/temp_dir.hpp"
#include "diagnostics/diagnostics.hpp"
#include "support/unicode.hpp"

namespace tarnell::diagnostics {
namespace {

TEST(SanitizeReportText, RedactsEachPatternInOrder) {
  const std::string hex48(48, 'a');
  const std::string b64(80, 'Q');
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"password=hunter2 rest\nnext line", "[redacted]\nnext line"},
      {"DB_PASSWORD: \"x y\"\r\nok", "[redacted]\r\nok"},
      {"clientKey = abc", "[redacted]"},
      {"ZEP_LAUNCH_TOKEN=1", "[redacted]"},
      {"my-session : 5", "[redacted]"},
      {"keyboard=1", "keyboard=1"},  // "key" must stand as a word
      {"Authorization header sent", "Authorization header sent"},
      {"got bearer abc.def and more", "got [redacted] and more"},
      {"id " + hex48 + " end", "id [redacted] end"},
      {"id " + hex48.substr(1) + " end", "id " + hex48.substr(1) + " end"},
      {"blob " + b64 + "!", "blob [redacted]!"},
      {"mail Some.One+x@Example.COM now", "mail [redacted] now"},
      {"see https://site.example/path?q=1 \"x\"", "see [redacted] \"x\""},
      {"at C:\\Users\\ivan\\file.txt\nnext", "at [redacted]\nnext"},
      {"at d:/Games/L2/x'y", "at [redacted]'y"},
      {"at /home/ivan/.config", "at [redacted]"},
      {"bell\x07\x07tab\tok", "bell[redacted][redacted]tab\tok"},
      // What a Windows game under the runtime writes: the Linux home through a drive letter, and
      // environment lines whose upper-case names have several words before the secret's word.
      {"at Z:\\home\\ivan\\Games\\l2\\system\nnext", "at [redacted]\nnext"},
      {"open h:/home/ivan/x'y", "open [redacted]'y"},
      {"at Z:\\tmp\\l2\\system", "at Z:\\tmp\\l2\\system"},
      {"AWS_SECRET_ACCESS_KEY=abc/def+1\nnext", "[redacted]\nnext"},
      {"env MY_APP_API_TOKEN = t0k", "env [redacted]"},
      {"GITHUB_DEPLOY_KEY: \"k\"", "[redacted]"},
      {"DB_ADMIN_PASSWORD=pw", "[redacted]"},
      {"LAYOUT_KEYBOARD_KEYS=us", "LAYOUT_KEYBOARD_KEYS=us"},
      {"SECRET_SAUCE=x", "SECRET_SAUCE=x"},
      {"ключ доступа", "ключ доступа"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(sanitize_report_text(c.in, 4096), c.out);
  }
}

TEST(SanitizeReportText, WordBoundariesAreUnicodeAware) {
  // A Cyrillic letter is a word character, so no boundary lies between it and "token".
  EXPECT_EQ(sanitize_report_text("жtoken=1", 100), "жtoken=1");
  EXPECT_EQ(sanitize_report_text("ж token=1", 100), "ж [redacted]");
}

TEST(SanitizeReportText, KeepsTheFirst32768CharactersAndCutsOnACharacterBoundary) {
  std::string long_text;
  for (int i = 0; i < 40000; ++i) long_text += "я";  // 2 bytes each
  auto whole = sanitize_report_text(long_text, 1 << 20);
  EXPECT_EQ(whole.size(), 32768u * 2);
  // A secret after the first 32,768 characters is dropped before matching.
  auto tail = sanitize_report_text(std::string(32768, ' ') + "password=x", 1 << 20);
  EXPECT_EQ(tail, std::string(32768, ' '));

  auto cut = sanitize_report_text(long_text, 2047);
  EXPECT_EQ(cut.size(), 2046u);
  EXPECT_TRUE(is_valid_utf8(cut));
  std::string spaced;
  for (int i = 0; i < 1024; ++i) spaced += "x ";  // 2048 bytes that no pattern matches
  EXPECT_EQ(sanitize_report_text(spaced, 2048), spaced);
  EXPECT_EQ(sanitize_report_text(spaced + "yy", 2048), spaced);
  EXPECT_EQ(sanitize_report_text("\xff\xfe ok", 100), "\xEF\xBF\xBD\xEF\xBF\xBD ok");
}

TEST(SanitizeReportText, HostileInputStaysBounded) {
  // Long runs that nearly match make the engine backtrack; the call still ends and keeps no hex.
  std::string hex(32768, 'a');
  hex.back() = 'g';
  auto out = sanitize_report_text(hex, 100000);
  EXPECT_EQ(out.find("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"),
            std::string::npos);
}

// Inputs of 1 MiB built to make each pattern backtrack as far as it can. Each call must end with
// no secret left; the time each one took is printed for the record, never judged.
TEST(SanitizeReportText, PathologicalMebibyteInputsEnd) {
  constexpr std::size_t kMiB = 1 << 20;
  auto repeat = [&](std::string_view unit) {
    std::string out;
    while (out.size() < kMiB) out += unit;
    out.resize(kMiB);
    return out;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  // Every start in the local part runs through the whole domain part looking for a top-level name.
  std::string mail = repeat("a.").substr(0, 16000) + "@" + repeat("a.").substr(0, kMiB - 16001);
  std::string bytes(kMiB, '\0');
  std::uint32_t seed = 12345;
  for (auto& c : bytes) {
    seed = seed * 1664525 + 1013904223;
    c = static_cast<char>(seed >> 24);
  }
  const Case cases[] = {
      {"e-mail local parts before one @", mail},
      {"hex runs one short", repeat(std::string(47, 'a') + "_")},
      {"base64 runs one short", repeat(std::string(79, 'Q') + " ")},
      {"credential words without a value", repeat("my_password_token ")},
      {"credential word then spaces", "password" + std::string(kMiB - 8, ' ')},
      {"prefix letters without a word", repeat("a")},
      {"addresses without an end", repeat("http://")},
      {"home paths", repeat("/home/")},
      {"home paths through a drive", repeat("Z:\\home\\")},
      {"upper-case secret words without a value", repeat("A_SECRET_TOKEN_KEY_")},
      {"bearer words", repeat("Bearer ")},
      {"control characters", repeat("\x01")},
      {"random bytes", bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = std::chrono::steady_clock::now();
    std::string out = sanitize_report_text(c.text, kMiB);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    std::printf("[ redaction ] %-34s %lld ms, %zu bytes out\n", c.name, static_cast<long long>(ms), out.size());
    EXPECT_TRUE(is_valid_utf8(out));
    EXPECT_LE(out.size(), 32768u * 10);  // at worst every character became "[redacted]"
    EXPECT_EQ(out.find("http://"), std::string::npos);
    EXPECT_EQ(out.find("/home/"), std::string::npos);
    EXPECT_EQ(out.find('\x01'), std::string::npos);
  }
}

TEST(NewReportClient, ChecksAndCreatesTheFolder) {
  test::TempDir dir;
  auto folder = dir.path() / "a" / "b" / "reports";
  auto client = new_report_client(folder, "https://diag.example/ingest", true);
  ASSERT_TRUE(client) << client.error().full_text();
  EXPECT_TRUE(std::filesystem::is_directory(folder));
  EXPECT_EQ(client->report_folder, folder);
  EXPECT_EQ(client->receiver_address, "https://diag.example/ingest");
  EXPECT_TRUE(client->use_session);
  EXPECT_TRUE(client->http.client);
  EXPECT_TRUE(client->recent_reports.empty());

  for (const std::filesystem::path& bad : {std::filesystem::path("relative/reports"), dir.path() / ".." / "x"}) {
    auto refused = new_report_client(bad, "", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Нужна абсолютная папка без переходов к родителю");
  }
}

}  // namespace
}  // namespace tarnell::diagnostics
