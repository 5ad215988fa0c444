/*
 * Checks the launcher's saved settings from text to file and back. Formatting and reading are
 * tested as pure functions first, then normalisation, and finally the functions that use the disk,
 * each in its own temporary folder. Those that need the launcher's state get it through a fake
 * host whose plain members a test sets beforehand. Reading keeps values as they stand, loading at
 * start also normalises them, and writing may leave out the game account, so a value can differ
 * depending on the step at which it is looked at.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "core/model_settings.hpp"

namespace tarnell::core {
namespace {

// The launcher context as the settings functions see it, with plain members.
class FakeHost : public SettingsHost {
 public:
  // Empty until a test points it at its temporary folder.
  std::filesystem::path folder;
  // The name also selects the channel: check_game_folder compares against the settings file of the
  // other one, settings.json or settings.pts.json.
  std::string file = "settings.json";
  bool is_demo = false;
  // write_settings looks at standalone and accountUrl here to decide whether the game account is
  // stored.
  Config cfg;
  Settings state;
  mutable std::mutex mutex;
  mutable bool locked_during_use = false;

  const std::filesystem::path& data_folder() const override { return folder; }
  const std::string& settings_file() const override { return file; }
  bool demo() const override { return is_demo; }
  const Config& config() const override { return cfg; }
  Status with_locked_settings(const std::function<Status(const Settings&)>& use) const override {
    std::lock_guard lock(mutex);
    Status st = use(state);
    locked_during_use = !mutex.try_lock();
    if (!locked_during_use) mutex.unlock();
    return st;
  }
};

// The exact bytes written for default settings: fixed member order, two-space indentation and no
// line break at the end. Changing a default or adding a member means changing this text too.
const std::string kDefaultFile =
    "{\n"
    "  \"language\": \"uk\",\n"
    "  \"theme\": \"auto\",\n"
    "  \"windowWidth\": 1240,\n"
    "  \"windowHeight\": 780,\n"
    "  \"windowMaximized\": false,\n"
    "  \"gameFolder\": \"\",\n"
    "  \"gameLanguage\": \"auto\",\n"
    "  \"gameAccount\": \"\",\n"
    "  \"afterLaunch\": \"minimize\",\n"
    "  \"autoUpdate\": false,\n"
    "  \"autoErrorReports\": false,\n"
    "  \"speedLimit\": 0,\n"
    "  \"closeToTray\": true,\n"
    "  \"startWithWindows\": false,\n"
    "  \"setupDismissed\": false\n"
    "}";

std::string error_of(std::string_view text) {
  auto r = read_settings(text);
  return r ? std::string("ok") : r.error().message;
}

TEST(Settings, FileFormatByteForByte) {
  EXPECT_EQ(format_settings(default_settings()), kDefaultFile);
  Settings s;
  // Quotes and a final backslash need escaping, while the Cyrillic letters must be written as they
  // are.
  s.gameFolder = "/home/p/Игры/\"L2\"\\";
  s.gameAccount = "tab\there\x01";
  s.windowMaximized = true;
  s.speedLimit = 4294967295u;
  std::string text = format_settings(s);
  EXPECT_NE(text.find("\n  \"gameFolder\": \"/home/p/Игры/\\\"L2\\\"\\\\\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"gameAccount\": \"tab\\there\\u0001\",\n"), std::string::npos);
  EXPECT_NE(text.find("\n  \"speedLimit\": 4294967295,\n"), std::string::npos);
  // What is written reads back to the same record.
  EXPECT_EQ(read_settings(text).value(), s);
  // Text that is not UTF-8 breaks a rule of the record: debug builds stop on it, release builds
  // still write valid JSON.
  s.gameFolder = "bad\xff";
  std::string written;
  // In a debug build the statement runs in a child process that dies, so written stays empty in
  // this process. With NDEBUG it runs in place and fills written, which is why the next check is
  // compiled only then.
  EXPECT_DEBUG_DEATH(written = format_settings(s), "UTF-8");
#ifdef NDEBUG
  EXPECT_TRUE(read_settings(written));
#endif
}

TEST(Settings, ReadsObjectAndArrayForms) {
  // Unlike Config, no member is required, so an empty object and an empty array both give the
  // defaults.
  EXPECT_EQ(read_settings("{}").value(), default_settings());
  EXPECT_EQ(read_settings("[]").value(), default_settings());
  // Space after the value is allowed, so a file ending in a line break still reads.
  EXPECT_EQ(read_settings(kDefaultFile + "\n").value(), default_settings());
  // Array elements fill members in file order, and those after the last one given keep their
  // defaults.
  auto two = read_settings(R"(["ru", "light"])").value();
  EXPECT_EQ(two.language, "ru");
  EXPECT_EQ(two.theme, "light");
  EXPECT_EQ(two.windowWidth, 1240u);
  // An unknown name is skipped together with its nested value.
  auto skipped = read_settings(R"({"accountId": {"any": [1, 2]}, "speedLimit": 50})").value();
  EXPECT_EQ(skipped.speedLimit, 50u);
  // Reading applies no size limits; normalize_settings would turn this width into 7680.
  EXPECT_EQ(read_settings(R"({"windowWidth": 4294967295})").value().windowWidth, 4294967295u);
}

TEST(Settings, ReaderErrors) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"theme": "dark", "theme": "dark"})", "duplicate field `theme` at line 1 column 25"},
      {R"({"windowWidth": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 18"},
      {R"({"windowWidth": 1240.5})", "invalid type: floating point `1240.5`, expected u32 at line 1 column 22"},
      {R"({"speedLimit": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {R"({"gameFolder": null})", "invalid type: null, expected a string at line 1 column 19"},
      {R"({"closeToTray": "yes"})", "invalid type: string \"yes\", expected a boolean at line 1 column 21"},
      {"{}\n{}", "trailing characters at line 2 column 1"},
      {"true", "invalid type: boolean `true`, expected struct Preferences at line 1 column 4"},
      {R"(["uk","auto",1240,780,false,"","auto","","minimize",false,false,0,true,false,false,1])",
       "trailing characters at line 1 column 84"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(Settings, Normalisation) {
  // Only an exact lower-case name is kept; anything else becomes "auto".
  EXPECT_EQ(normalize_theme("DARK"), "auto");
  EXPECT_EQ(normalize_theme("dark"), "dark");
  EXPECT_EQ(normalize_theme("light"), "light");
  EXPECT_EQ(normalize_theme(""), "auto");
  struct Size {
    std::uint32_t given, want;
  };
  // The two ends are treated differently. A width below 1040 falls back to the default 1240, not
  // to the minimum, while one above 7680 is cut to 7680: 1039 gives 1240 and 7681 gives 7680.
  for (auto [given, want] :
       std::vector<Size>{{0, 1240}, {1039, 1240}, {1040, 1040}, {7680, 7680}, {7681, 7680}, {4294967295u, 7680}}) {
    Settings s;
    s.windowWidth = given;
    normalize_settings(s);
    EXPECT_EQ(s.windowWidth, want) << given;
  }
  // Height follows the same pattern: 679 gives the default 780, and 4321 is cut to 4320.
  for (auto [given, want] : std::vector<Size>{{679, 780}, {680, 680}, {4320, 4320}, {4321, 4320}}) {
    Settings s;
    s.windowHeight = given;
    normalize_settings(s);
    EXPECT_EQ(s.windowHeight, want) << given;
  }
  Settings s;
  s.language = "ru";
  // The game language starts as "auto", which means the launcher's own language is used.
  EXPECT_EQ(effective_game_language(s), "ru");
  s.gameLanguage = "en";
  EXPECT_EQ(effective_game_language(s), "en");
  s.gameLanguage = "AUTO";
  // The comparison is case-sensitive, so "AUTO" counts as a chosen language and is returned
  // unchanged.
  EXPECT_EQ(effective_game_language(s), "AUTO");
}

TEST(Settings, WriteKeepsTheGameAccountOnlyWithoutMasterAccount) {
  test::TempDir dir;
  struct Case {
    bool demo, standalone;
    std::string account_url, want_account;
  };
  // The account is dropped only if all three hold: not a demonstration, not standalone, and an
  // account address is configured. Each later row breaks one of them, and "hero" is kept.
  const std::vector<Case> cases = {
      {false, false, "https://account.example/", ""},
      {true, false, "https://account.example/", "hero"},
      {false, true, "https://account.example/", "hero"},
      {false, false, "", "hero"},
  };
  for (const auto& c : cases) {
    FakeHost host;
    host.folder = dir.path();
    host.is_demo = c.demo;
    host.cfg.standalone = c.standalone;
    host.cfg.accountUrl = c.account_url;
    Settings s;
    s.gameAccount = "hero";
    // Every case writes the same file, so each one also replaces the result of the one before.
    ASSERT_TRUE(write_settings(host, s));
    auto back = read_settings(dir.read("settings.json")).value();
    EXPECT_EQ(back.gameAccount, c.want_account);
    EXPECT_EQ(s.gameAccount, "hero");  // the caller's record is not changed
  }
}

TEST(Settings, SaveWritesTheRunningStateUnderTheLock) {
  test::TempDir dir;
  FakeHost host;
  host.folder = dir.path();
  host.file = "settings.pts.json";
  host.state.theme = "dark";
  host.state.setupDismissed = true;
  ASSERT_TRUE(save_settings(host));
  EXPECT_TRUE(host.locked_during_use);
  EXPECT_EQ(read_settings(dir.read("settings.pts.json")).value(), host.state);

  // A failed write returns its error and leaves the previous file in place.
  std::filesystem::create_directory(dir / "blocked");
  host.folder = dir / "blocked";
  host.file = "settings.json";
  // A directory under the file's name makes the write fail whatever rights the test runs with.
  std::filesystem::create_directory(dir / "blocked" / "settings.json");
  EXPECT_FALSE(save_settings(host));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "blocked" / "settings.json"));
}

TEST(Settings, CheckGameFolder) {
  test::TempDir dir;
  FakeHost host;
  // The data folder is one level down, so the temporary folder can serve as its parent and games
  // as its neighbour.
  host.folder = dir / "data";
  std::filesystem::create_directories(host.folder);
  const auto games = dir / "games";
  std::filesystem::create_directories(games / "live");

  EXPECT_TRUE(check_game_folder(host, games / "live"));  // no file of the other channel
  // Nesting is refused both ways: here the client lies inside the data folder, and in the next
  // check it contains it.
  EXPECT_EQ(check_game_folder(host, host.folder / "client").error().message,
            "Клиент и данные лаунчера должны находиться в отдельных папках");
  EXPECT_EQ(check_game_folder(host, dir.path()).error().message,
            "Клиент и данные лаунчера должны находиться в отдельных папках");
  EXPECT_FALSE(check_game_folder(host, "relative/folder"));

  Settings pts;
  // The other channel's client lies inside the folder being checked, which is refused just like
  // the equal folder below.
  pts.gameFolder = (games / "live" / "pts").string();
  dir.write("data/settings.pts.json", format_settings(pts));
  EXPECT_EQ(check_game_folder(host, games / "live").error().message, "Для Live и PTS нужны отдельные папки клиента");
  pts.gameFolder = (games / "live").string();
  dir.write("data/settings.pts.json", format_settings(pts));
  EXPECT_EQ(check_game_folder(host, games / "live").error().message, "Для Live и PTS нужны отдельные папки клиента");
  // A neighbouring folder passes, even though it does not exist.
  EXPECT_TRUE(check_game_folder(host, games / "other"));

  // The pts channel looks at the live file.
  host.file = "settings.pts.json";
  // No settings.json was written, so there is nothing to clash with. The pts file still names this
  // very folder, but that is now the channel's own file.
  EXPECT_TRUE(check_game_folder(host, games / "live"));
  host.file = "settings.json";

  // Demonstration mode does not look at the other file at all.
  host.is_demo = true;
  // The pts file still names this folder, so outside demonstration mode the same call is refused,
  // as above.
  EXPECT_TRUE(check_game_folder(host, games / "live"));
  host.is_demo = false;

  // A broken other file is the reader's error, unwrapped.
  dir.write("data/settings.pts.json", "{\"theme\": 1}");
  EXPECT_EQ(check_game_folder(host, games / "live").error().message,
            "invalid type: integer `1`, expected a string at line 1 column 11");
}

TEST(Settings, LoadAtStart) {
  test::TempDir dir;
  // A missing file is not an error; it gives the defaults.
  auto missing = load_settings(dir.path(), "settings.json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, default_settings());

  // Loading normalises what it reads: "DARK" becomes "auto" and the width 100 becomes 1240. The
  // account stays, as it is only dropped on writing.
  dir.write("settings.json", R"({"theme": "DARK", "windowWidth": 100, "gameAccount": "x"})");
  auto loaded = load_settings(dir.path(), "settings.json").value();
  EXPECT_EQ(loaded.theme, "auto");
  EXPECT_EQ(loaded.windowWidth, 1240u);
  EXPECT_EQ(loaded.gameAccount, "x");

  // The text stops after 10 bytes, where a value should follow. Loading puts its own sentence in
  // front and keeps the reader's error as the cause, while check_game_folder returns that error
  // directly.
  dir.write("settings.json", "{\"theme\": ");
  auto bad = load_settings(dir.path(), "settings.json");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Некорректные настройки лаунчера");
  ASSERT_TRUE(bad.error().cause);
  EXPECT_EQ(bad.error().cause->message, "EOF while parsing a value at line 1 column 10");

  // The file is capped like the other channel's: a huge file is refused, not read into memory.
  dir.write("settings.json", "{\"language\": \"" + std::string(70000, 'a') + "\"}");
  auto huge = load_settings(dir.path(), "settings.json");
  ASSERT_FALSE(huge);
  // The text is valid JSON, so a different message shows that the size was refused and not the
  // content.
  EXPECT_NE(huge.error().message, "Некорректные настройки лаунчера");
}

}  // namespace
}  // namespace tarnell::core
