// The command-line reader's accepted forms, the option value checks, the usage text, the data
// folder choice and opening an address in the browser.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include <cerrno>

#include "common/temp_dir.hpp"
#include "core/paths.hpp"
#include "startup/cli.hpp"
#include "startup/main.hpp"
#include "support/unicode.hpp"

namespace tarnell::startup {
namespace {

// The vector is gone once this returns, so the tests that read option values afterwards also need
// CommandLine to hold its own copies.
Result<CommandLine> parse(std::vector<std::string> args) { return parse_command_line(args); }

// The first word alone decides. No word, --demo, --tray or self-update gives a result without a
// command, and the words after it are neither checked nor kept: "bogus" and "--x" are no errors,
// and the --config after --demo is not recorded as an option.
TEST(CommandLineReader, DesktopStartsIgnoreWhatFollows) {
  for (std::vector<std::string> args : {std::vector<std::string>{},
                                        {"--demo"},
                                        {"--tray", "bogus", "--x"},
                                        {"self-update", "1"},
                                        {"--demo", "--config", "/x/launcher.json"}}) {
    auto cl = parse(args);
    ASSERT_TRUE(cl.has_value());
    EXPECT_FALSE(cl->command.has_value());
    EXPECT_TRUE(cl->options.empty());
  }
}

TEST(CommandLineReader, CommandsWithTheirOptions) {
  auto help = parse({"--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->command, "help");

  // The reader keeps an option's value as typed, sign included. Turning "+7" into 7 is a separate
  // step, so the range check does not happen while parsing.
  auto doctor = parse({"doctor", "--expect-launch-files", "+7", "--session-stdin", "true"});
  ASSERT_TRUE(doctor);
  EXPECT_EQ(doctor->command, "doctor");
  EXPECT_EQ(*doctor->option(kOptExpectLaunchFiles), "+7");
  EXPECT_EQ(parse_expected_launch_files("+7"), 7u);

  // A value that is a single hyphen is a value, not an option.
  auto play = parse({"play", "--game-dir", "-", "--account", "abcd", "--wine", "/w", "--prefix", "/p"});
  ASSERT_TRUE(play);
  EXPECT_EQ(play->options.size(), 4u);
  EXPECT_EQ(*play->option(kOptGameDir), "-");
  // An option that was not given is a null pointer, not an empty string, so a caller must test it
  // before reading the value.
  EXPECT_EQ(play->option(kOptLanguage), nullptr);

  for (const char* cmd : {"verify", "update", "play", "create-account"})
    EXPECT_TRUE(parse({cmd, "--session-stdin", "true"})) << cmd;
  EXPECT_TRUE(parse({"create-account", "--account", "abcd"}));
  EXPECT_TRUE(parse({"gui", "--game-dir", "/g", "--config", "/c/launcher.json", "--language", "ru"}));
}

// The accepted range is 1 to 4294967295, the largest 32-bit value, with one optional plus and
// leading zeros. 4294967296 is one past the end, and the twenty-digit number exceeds 64 bits too,
// so a parser that wrapped around instead of reporting overflow would be caught here.
TEST(CommandLineReader, ExpectedLaunchFilesRange) {
  EXPECT_EQ(parse_expected_launch_files("4294967295"), 4294967295u);
  EXPECT_EQ(parse_expected_launch_files("0004"), 4u);
  for (const char* bad : {"", "+", "0", "+0", "-1", "4294967296", "99999999999999999999", " 1", "1 ", "++1", "0x10"})
    EXPECT_FALSE(parse_expected_launch_files(bad).has_value()) << bad;
}

// Both checks look at form only. "zz" passes as a language because any two lowercase Latin letters
// do, besides "auto"; whether the game has that language is not decided here.
TEST(CommandLineOptions, LanguageAndAccountValues) {
  for (const char* ok : {"auto", "ru", "en", "zz"}) EXPECT_TRUE(check_language_option(ok)) << ok;
  for (const char* bad : {"RU", "Ru", "r", "rus", "", "AUTO", "р1"}) {
    auto r = check_language_option(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Неизвестный язык");
  }
  // Accounts are 4 to 16 lowercase Latin letters or digits. The long good value has exactly 16
  // characters and the long bad one 17; "abc" is one short. Digits alone are enough.
  for (const char* ok : {"abcd", "a1b2c3d4e5f6g7h8", "0000"}) EXPECT_TRUE(check_account_option(ok)) << ok;
  for (const char* bad : {"abc", "a1b2c3d4e5f6g7h8i", "Abcd", "ab_d", "abcd ", ""}) {
    auto r = check_account_option(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message, "Некорректный игровой аккаунт");
  }
}

TEST(CommandLineUsage, NineLinesExactly) {
  std::string_view text = usage_text();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 9);
  EXPECT_TRUE(text.starts_with("Tarnell Native — GUI и CLI\n"));
  EXPECT_TRUE(text.ends_with("verify проверяет весь клиент; play — system* и подписанный загрузчик.\n"));
  // The size is in bytes, and each Cyrillic letter takes two in UTF-8. Any change of the wording,
  // even one that keeps the nine lines, needs this number counted again.
  EXPECT_EQ(text.size(), 750u);
}

// Stands in for the process environment, so these tests neither read nor change the real one. The
// lambda holds its own copy of the map because it outlives the parameter. An absent name gives
// nullopt and an empty value gives an empty string, a difference the cases below depend on.
EnvironmentLookup env_of(std::map<std::string, std::string> values) {
  return [values](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(DataFolder, DefaultsFollowTheUserDataFolder) {
  test::TempDir dir;
  std::vector<std::string> plain = {"/opt/app/Tarnell.Launcher"};
  // Here --demo counts after a command as well, since the folder choice searches all the arguments
  // and not only the first word.
  std::vector<std::string> demo = {"/opt/app/Tarnell.Launcher", "verify", "--demo"};
  struct Case {
    std::map<std::string, std::string> env;
    bool demo;
    std::string expected;
  } cases[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/h"}}, false, "/x/data/Tarnell/LauncherNative"},
      {{{"XDG_DATA_HOME", "/x/data"}}, true, "/x/data/Tarnell/LauncherNativeDemo"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/h"}}, false, "/h/.local/share/Tarnell/LauncherNative"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/h"}}, true, "/h/.local/share/Tarnell/LauncherNativeDemo"},
      // The data variable is used as it stands, even relative; the context load checks it.
      {{{"TARNELL_NATIVE_DATA", "rel/data"}, {"HOME", "/h"}}, false, "rel/data"},
      {{{"TARNELL_NATIVE_DATA", ""}}, true, ""},
  };
  // The order is the data variable, then an absolute XDG_DATA_HOME, then HOME. A relative or empty
  // XDG_DATA_HOME is passed over in favour of HOME. The data variable wins as soon as it is set:
  // in the last case it is empty, there is no HOME, and the choice still succeeds with an empty
  // path. The demonstration suffix is not added to it.
  for (const auto& c : cases) {
    auto folder = choose_data_folder(c.demo ? demo : plain, dir.path(), env_of(c.env));
    ASSERT_TRUE(folder) << c.expected << ": " << folder.error().message;
    EXPECT_EQ(folder->string(), c.expected);
  }
  // An empty HOME counts as no HOME, otherwise the result would be a path that starts at the root.
  auto none = choose_data_folder(plain, dir.path(), env_of({{"HOME", ""}}));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Нет папки профиля пользователя");
  // The launcher folder is required even when HOME alone could supply the default.
  auto no_folder = choose_data_folder(plain, {}, env_of({{"HOME", "/h"}}));
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().message, "Нет папки лаунчера");
}

TEST(DataFolder, ProfileNamesTheFolderUnlessInDemonstrationMode) {
  test::TempDir dir;
  std::string data = (dir.path() / "elsewhere").string();
  // The extra key "x" shows that members the reader does not know leave the profile usable.
  dir.write("app/launcher-profile.json", "{\"x\":1,\"dataDirectory\":\"" + data + "\"}");
  auto env = env_of({{"HOME", "/h"}});
  auto chosen = choose_data_folder(std::vector<std::string>{"/app/L"}, dir / "app", env);
  ASSERT_TRUE(chosen) << chosen.error().message;
  EXPECT_EQ(chosen->string(), data);
  // "--demo" anywhere, the program path included, turns the profile off.
  auto demo = choose_data_folder(std::vector<std::string>{"--demo"}, dir / "app", env);
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->string(), "/h/.local/share/Tarnell/LauncherNativeDemo");
  // The match is case-sensitive: "--DEMO" is not the demonstration switch, so the profile still
  // applies.
  auto not_demo = choose_data_folder(std::vector<std::string>{"/app/L", "--DEMO"}, dir / "app", env);
  ASSERT_TRUE(not_demo);
  EXPECT_EQ(not_demo->string(), data);

  // A folder named like the profile is not a file: the default applies.
  test::TempDir other;
  std::filesystem::create_directories(other / "app/launcher-profile.json");
  auto fallback = choose_data_folder(std::vector<std::string>{"/app/L"}, other / "app", env);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(fallback->string(), "/h/.local/share/Tarnell/LauncherNative");
}

// The link leads to a readable, well-formed profile and HOME is set, so neither a bad target nor a
// lack of defaults explains the error. Unlike a folder of that name, a link stops the choice
// instead of falling back.
TEST(DataFolder, ProfileThroughALinkIsRefused) {
  test::TempDir dir;
  dir.write("real/launcher-profile.json", "{\"dataDirectory\":\"/d\"}");
  std::filesystem::create_directories(dir / "app");
  std::filesystem::create_symlink(dir / "real/launcher-profile.json", dir / "app/launcher-profile.json");
  auto chosen = choose_data_folder(std::vector<std::string>{"/app/L"}, dir / "app", env_of({{"HOME", "/h"}}));
  ASSERT_FALSE(chosen);
  EXPECT_EQ(chosen.error().message, "Ссылки и junction не поддерживаются");
}

TEST(StartupErrors, PrintedTextIsRedactedAndCutAtACharacterBoundary) {
  std::string text;
  while (text.size() < 5000) text += "ошибка ";
  // The limit falls inside a character. Each repeat is 13 bytes, six two-byte letters and a space,
  // so 315 repeats fill 4095 bytes and byte 4096 is the first half of the next letter. A plain cut
  // at 4096 would leave invalid UTF-8; the whole characters end at 4095.
  std::string cut = printable_error_text(Error(text), 4096);
  EXPECT_LE(cut.size(), 4096u);
  EXPECT_GT(cut.size(), 4090u);
  EXPECT_TRUE(text.starts_with(cut));
  EXPECT_TRUE(is_valid_utf8(cut));
  EXPECT_EQ(printable_error_text(Error("short"), 4096), "short");
  // Only the error's own sentence is printed, never its causes.
  Error wrapped = Error::wrap("outer", Error("inner"));
  EXPECT_EQ(printable_error_text(wrapped, 4096), "outer");
  std::string token(64, 'a');
  // The message is far shorter than 1024 bytes, so the token can be absent only through redaction,
  // not through the cut.
  std::string secret = printable_error_text(Error("Сбой: token=" + token), 1024);
  EXPECT_EQ(secret.find(token), std::string::npos) << secret;
}

TEST(StartupErrors, AnOperationNamesTheSystemsReasonAndTheFile) {
  // A sentence of the launcher over a system failure: the system's reason follows it.
  Error locked = Error::wrap("Не удалось заблокировать папку клиента для обновления",
                             Error::wrap("Сбой блокировки", Error::from_os(EROFS)));
  // The system's reason is found two levels down, and the middle sentence about the lock is left
  // out. The expected text comes from from_os because the system's wording is not the launcher's
  // to fix.
  EXPECT_EQ(operation_error_text(locked),
            "Не удалось заблокировать папку клиента для обновления: " + Error::from_os(EROFS).message);
  // The system's own error is printed once; the file it concerns after it.
  Error missing = core::with_file_path(Error::from_os(ENOENT), "/games/Клиент/system/L2.exe");
  EXPECT_EQ(operation_error_text(missing), Error::from_os(ENOENT).message + ": /games/Клиент/system/L2.exe");
  // A sentence of the launcher over one of its own causes stays alone.
  EXPECT_EQ(operation_error_text(Error::wrap("outer", Error("inner"))), "outer");
}

// Puts a script named xdg-open first on PATH. It writes its argument count and then each argument
// in brackets to OPENER_LOG, and exits with OPENER_EXIT, or 0 when that is unset. The environment
// belongs to the whole process, so TearDown must undo the changes for later tests.
class BrowserOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before PATH is replaced, because setenv may invalidate the pointer that getenv
    // returned. A PATH that was unset comes back as an empty one.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    dir_.write(
        "bin/xdg-open",
        "#!/bin/sh\n{ printf '%s\\n' \"$#\"; for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done; } > \"$OPENER_LOG\"\n"
        "exit \"${OPENER_EXIT:-0}\"\n");
    std::filesystem::permissions(dir_ / "bin/xdg-open", std::filesystem::perms::owner_all);
    ::setenv("PATH", ((dir_ / "bin").string() + ":/usr/bin:/bin").c_str(), 1);
    ::setenv("OPENER_LOG", (dir_ / "log").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    ::unsetenv("OPENER_LOG");
    ::unsetenv("OPENER_EXIT");
  }
  test::TempDir dir_;
  std::string saved_path_;
};

TEST_F(BrowserOpener, TheAddressIsOneArgumentAndNoShellSeesIt) {
  // A shell would split this at the ampersand, semicolon and pipe, and would run the touch
  // command. A log of one argument, byte for byte the address, shows that it was passed directly.
  std::string url = "https://site.test/a?b=1&c=$(touch pwned);`id` 'q' \"r\"|s";
  ASSERT_TRUE(open_in_browser(url));
  EXPECT_EQ(dir_.read("log"), "1\n[" + url + "]\n");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "pwned"));
  // A relative touch would create its file in the working directory of the test, so that place is
  // checked besides the fixture's folder.
  EXPECT_FALSE(std::filesystem::exists("pwned"));
}

TEST_F(BrowserOpener, OpenerFailureAndOptionLikeAddressesAreErrors) {
  ::setenv("OPENER_EXIT", "4", 1);
  auto failed = open_in_browser("https://site.test/");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Не удалось открыть браузер");
  ::unsetenv("OPENER_EXIT");
  // The failed call above did run the opener and left a log. Without this removal the check below
  // could not tell that an address starting with a hyphen is refused before the opener starts.
  std::filesystem::remove(dir_ / "log");
  auto option = open_in_browser("--help");
  ASSERT_FALSE(option);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "log"));
  ::setenv("PATH", "/nonexistent", 1);
  auto missing = open_in_browser("https://site.test/");
  ASSERT_FALSE(missing);
  // The cause is read on the next line, so a null one has to end the test here. It keeps the
  // not-found reason apart from an opener that ran and failed.
  ASSERT_NE(missing.error().cause, nullptr);
  EXPECT_TRUE(missing.error().cause->is_not_found());
}

}  // namespace
}  // namespace tarnell::startup

namespace tarnell::startup {
namespace {

TEST(CommandLineOptions, RuntimeProgramLiesInsideTheLauncherFolder) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "app/wine/bin");
  std::filesystem::create_directories(dir / "other");
  // By its text app/link/wine lies inside the launcher folder, but the link leads out to "other".
  // A comparison of names alone would accept it.
  std::filesystem::create_symlink(dir / "other", dir / "app/link");
  std::string app = (dir / "app").string();
  // No wine file or prefix folder is ever created, so the accepted cases show that the check does
  // not require them to exist. The prefix may lie outside the launcher folder; only the runtime
  // may not. app + "x/wine" is in a sibling folder that shares the leading text, which a plain
  // string prefix test would let through, and the launcher folder itself does not count as inside.
  struct Case {
    std::vector<std::string> options;
    std::string error;  // empty: accepted
  } cases[] = {
      {{}, ""},
      {{"--wine", app + "/wine/bin/wine"}, ""},
      {{"--wine", app + "/wine/bin/wine", "--prefix", (dir / "prefix").string()}, ""},
      {{"--prefix", "relative"}, "Нужна абсолютная папка без переходов к родителю"},
      {{"--wine", "wine/bin/wine"}, "Нужна абсолютная папка без переходов к родителю"},
      {{"--wine", app + "/../other/wine"}, "Нужна абсолютная папка без переходов к родителю"},
      {{"--wine", (dir / "other/wine").string()}, "Среда Wine должна лежать в папке лаунчера"},
      {{"--wine", app + "x/wine"}, "Среда Wine должна лежать в папке лаунчера"},
      {{"--wine", app}, "Среда Wine должна лежать в папке лаунчера"},
      {{"--wine", app + "/link/wine"}, "Ссылки и junction не поддерживаются"},
      // --wine is checked before --prefix.
      {{"--prefix", "rel", "--wine", "/elsewhere/wine"}, "Среда Wine должна лежать в папке лаунчера"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"play"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    auto cl = parse_command_line(args);
    ASSERT_TRUE(cl) << cl.error().message;
    auto checked = check_runtime_options(*cl, dir / "app");
    // Labels a failure with the first option's value; the case without options has no element 1 to
    // read.
    std::string shown = c.options.empty() ? "" : c.options[1];
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << shown << ": " << checked.error().message;
    } else {
      ASSERT_FALSE(checked) << shown;
      EXPECT_EQ(checked.error().message, c.error) << shown;
    }
  }
}

}  // namespace
}  // namespace tarnell::startup
