// The launcher program run as a child process: hidden modes, the data folder, the command-line
// reader's errors, with exit codes and both output streams compared byte for byte.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/temp_dir.hpp"
#include "startup/launcher_run_helpers.hpp"

namespace tarnell::test {
namespace {

const std::string kInstallationInfo =
    "{\"linuxPackage\":\"tarnell-launcher\",\"linuxRoot\":\"/opt/tarnell/launcher\","
    "\"macApp\":\"Tarnell.app\",\"macBundleId\":\"net.tarnell.launcher\",\"production\":true,"
    "\"version\":\"2.1.21\"}\n";

const std::string kUsage =
    "Tarnell Native — GUI и CLI\n"
    "gui | doctor | verify | update | play --game-dir <абсолютный путь>\n"
    "doctor --expect-launch-files <число> проверяет состав запуска без входа в игру\n"
    "create-account --account <логин>\n"
    "Общие: --config <launcher.json>, --language auto|<код языка клиента>\n"
    "Unix: --wine <абсолютный путь в комплекте>, --prefix <путь>\n"
    "Авторизация: --account <логин>, --session-stdin true\n"
    "Пароли вводятся скрыто или двумя строками stdin, никогда аргументами.\n"
    "verify проверяет весь клиент; play — system* и подписанный загрузчик.\n";

// Every run gets its own HOME and data folder inside a fresh temporary folder.
struct Sandbox {
  TempDir dir;
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()}, {"TARNELL_NATIVE_DATA", (dir.path() / "data").string()}};
  }
};

// What the desktop run says when it has no display to open its window on.
const std::string kNoDisplay = "Не удалось открыть Tarnell: Не удалось открыть окно: нет доступа к дисплею\n";

TEST(LauncherEntry, InstallationInfoOnlyAsTheSoleArgumentAndCreatesNothing) {
  Sandbox box;
  // A broken profile beside the program and no usable environment change nothing.
  auto program = copy_launcher_into(box.dir / "app");
  box.dir.write("app/launcher-profile.json", "[broken");
  for (auto env : {box.env(), std::map<std::string, std::string>{}}) {
    auto run = run_launcher(program, {"installation-info"}, env);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kInstallationInfo);
    EXPECT_EQ(run.err, "");
  }
  std::vector<std::string> entries;
  for (auto& e : std::filesystem::directory_iterator(box.dir.path())) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"app"});

  // With anything before or after it, the command line is read as usual.
  for (std::vector<std::string> args : {std::vector<std::string>{"installation-info", "x"},
                                        {"installation-info", "installation-info"},
                                        {"x", "installation-info"}}) {
    auto run = run_launcher(launcher_binary(), args, box.env());
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Неизвестная команда. Используйте --help\n");
  }
}

// The window's toolkit half lies beside the program and is loaded only by the desktop run: a
// command-line run works without it, and a desktop run names it when it is missing, broken or of
// another build, before it looks for a display.
struct ToolkitHalfCase {
  std::string name;
  std::filesystem::path copy_of;  // else `bytes`, unless neither: no file
  std::string bytes;
  std::string err;
};

class LauncherEntryToolkitHalf : public ::testing::Test {
 protected:
  void expect_runs(const std::vector<ToolkitHalfCase>& cases) {
    for (const auto& c : cases) {
      std::filesystem::remove(library_);
      if (!c.copy_of.empty()) std::filesystem::copy_file(c.copy_of, library_);
      if (!c.bytes.empty()) box_.dir.write("app/libtarnell-desktop.so", c.bytes);
      auto help = run_launcher(program_, {"help"}, box_.env());
      EXPECT_EQ(help.exit_code, 0) << c.name << ": " << help.err;
      auto run = run_launcher(program_, {"--demo"}, box_.env());
      EXPECT_EQ(run.exit_code, 101) << c.name;
      EXPECT_EQ(run.err, c.err) << c.name;
    }
  }

  Sandbox box_;
  std::filesystem::path program_ = copy_launcher_into(box_.dir / "app");
  std::filesystem::path library_ = box_.dir / "app" / "libtarnell-desktop.so";
  std::string prefix_ = "Не удалось открыть Tarnell: ";
};

TEST_F(LauncherEntryToolkitHalf, TheDesktopRunUsesItsOwnAndRefusesOneOfAnotherBuild) {
  expect_runs({
      {"own", launcher_binary().parent_path() / "libtarnell-desktop.so", "", kNoDisplay},
      {"foreign", TARNELL_FOREIGN_DESKTOP_LIBRARY, "",
       prefix_ + "Библиотека окна от другой версии лаунчера: " + library_.string() + "\n"},
  });
}

TEST_F(LauncherEntryToolkitHalf, ACommandLineRunNeedsNoneAndTheDesktopRunNamesAMissingOrBrokenOne) {
  expect_runs({
      {"missing", "", "",
       prefix_ + "Не удалось загрузить библиотеку окна: " + library_.string() +
           ": cannot open shared object file: No such file or directory\n"},
      {"broken", "", "not a shared object",
       prefix_ + "Не удалось загрузить библиотеку окна: " + library_.string() + ": file too short\n"},
  });
}

TEST(LauncherEntry, TheStartCheckModePrintsNothingAndFailsWithOne) {
  Sandbox box;
  // A relative folder, two folders, and a folder without a kept previous launcher.
  const std::vector<std::vector<std::string>> cases = {
      {"check-installed-launcher", "a"},
      {"check-installed-launcher", "/tmp", "/tmp"},
      {"check-installed-launcher", box.dir.path().string()},
  };
  for (const auto& args : cases) {
    auto run = run_launcher(launcher_binary(), args, box.env());
    EXPECT_EQ(run.exit_code, 1) << args.back();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
  }
  EXPECT_FALSE(std::filesystem::exists(box.dir / "data"));
}

TEST(LauncherEntry, CommandLineReaderErrorsEndWithTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"help", "x"}, "Лишние параметры"},
      {{"--help", "--help"}, "Лишние параметры"},
      {{"bogus"}, "Неизвестная команда. Используйте --help"},
      {{"HELP"}, "Неизвестная команда. Используйте --help"},
      {{"Verify"}, "Неизвестная команда. Используйте --help"},
      {{"verify", "--game-dir"}, "У параметра нет значения"},
      {{"doctor", "a", "b", "c"}, "У параметра нет значения"},
      {{"verify", "--game-dir", "--language"}, "Неизвестный или повторённый параметр"},
      {{"verify", "--bogus", "x"}, "Неизвестный или повторённый параметр"},
      {{"verify", "--language", ""}, "Неизвестный или повторённый параметр"},
      {{"verify", "--language", "ru", "--language", "en"}, "Неизвестный или повторённый параметр"},
      {{"verify", "--GAME-DIR", "/x"}, "Неизвестный или повторённый параметр"},
      {{"doctor", "--session-stdin", "yes"}, "--session-stdin принимает true"},
      {{"doctor", "--expect-launch-files", "x", "--session-stdin", "TRUE"}, "--session-stdin принимает true"},
      {{"doctor", "--expect-launch-files", "0"}, "--expect-launch-files принимает положительное число для doctor"},
      {{"doctor", "--expect-launch-files", "-1"}, "--expect-launch-files принимает положительное число для doctor"},
      {{"doctor", "--expect-launch-files", "4294967296"},
       "--expect-launch-files принимает положительное число для doctor"},
      {{"doctor", "--expect-launch-files", "1e3"}, "--expect-launch-files принимает положительное число для doctor"},
      {{"verify", "--expect-launch-files", "5"}, "--expect-launch-files принимает положительное число для doctor"},
      {{"verify", "--account", "abcd"}, "Параметр игрового аккаунта относится к play/create-account"},
      {{"gui", "--account", "abcd"}, "Параметр игрового аккаунта относится к play/create-account"},
      {{"doctor", "--session-stdin", "true"}, "Сессия применяется при проверке, обновлении или входе"},
      {{"gui", "--session-stdin", "true"}, "Сессия применяется при проверке, обновлении или входе"},
  };
  Sandbox box;
  for (const auto& c : cases) {
    auto run = run_launcher(launcher_binary(), c.args, box.env());
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run.exit_code, 2) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, c.err + "\n") << shown;
  }
}

std::string profile_of_size(const std::string& folder, std::size_t size) {
  std::string text = "{\"dataDirectory\":\"" + folder + "\"}";
  text.insert(text.size() - 1, size - text.size(), ' ');
  return text;
}

TEST(LauncherEntry, ProfileBesideTheProgramChoosesTheDataFolder) {
  Sandbox box;
  auto program = copy_launcher_into(box.dir / "app");
  std::string data = (box.dir / "profile-data").string();
  // clang-format off
  struct Case {
    std::string profile;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  } cases[] = {
      // A profile that is read goes on to the command line (here: an unknown command).
      {profile_of_size(data, 8192), {"bogus"}, {{"HOME", "/nonexistent"}}, 2,
       "Неизвестная команда. Используйте --help\n"},
      {profile_of_size(data, 8193), {"bogus"}, {{"HOME", "/nonexistent"}}, 2,
       "Файл слишком большой: " + (box.dir / "app/launcher-profile.json").string() + "\n"},
      {"[1,2]", {"bogus"}, {}, 2, "Нет папки профиля\n"},
      {"{\"dataDirectory\":5}", {"bogus"}, {}, 2, "Нет папки профиля\n"},
      {"{\"other\":\"/x\"}", {"bogus"}, {}, 2, "Нет папки профиля\n"},
      {"{\"dataDirectory\":\"relative/data\"}", {"bogus"}, {}, 2,
       "Нужна абсолютная папка без переходов к родителю\n"},
      {"{\"dataDirectory\":\"/tmp/../data\"}", {"bogus"}, {}, 2,
       "Нужна абсолютная папка без переходов к родителю\n"},
      {"[\"/x\"]", {"bogus"}, {}, 2, "Нет папки профиля\n"},
      // Text that is no JSON document gets the reader's own error.
      {"{\"dataDirectory\":", {"bogus"}, {}, 2, "EOF while parsing a value at line 1 column 17\n"},
      {"[broken", {"bogus"}, {}, 2, "expected value at line 1 column 2\n"},
      {"{\"dataDirectory\":\"/a\",\"dataDirectory\":\"/b\"}", {"bogus"}, {}, 2,
       "duplicate field `dataDirectory` at line 1 column 37\n"},
      // TARNELL_NATIVE_DATA wins: the broken profile is not read.
      {"[broken", {"bogus"}, {{"TARNELL_NATIVE_DATA", data}}, 2,
       "Неизвестная команда. Используйте --help\n"},
      // In demonstration mode the profile is ignored (here --demo is the value of nothing).
      {"[broken", {"bogus", "--demo"}, {{"HOME", (box.dir / "home").string()}}, 2,
       "Неизвестная команда. Используйте --help\n"},
  };
  // clang-format on
  for (const auto& c : cases) {
    box.dir.write("app/launcher-profile.json", c.profile);
    auto run = run_launcher(program, c.args, c.env);
    EXPECT_EQ(run.exit_code, c.code) << c.profile.substr(0, 40);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err) << c.profile.substr(0, 40);
  }
}

TEST(LauncherEntry, HelpAndTheOperations) {
  Sandbox box;
  for (const char* help : {"help", "--help"}) {
    auto run = run_launcher(launcher_binary(), {help}, box.env());
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, kUsage);
    EXPECT_EQ(run.err, "");
  }
  // The operations fail with 1 before they ask anyone: play without a game folder, and
  // create-account with an option that it does not take.
  const std::vector<std::pair<std::vector<std::string>, std::string>> failing = {
      {{"play"}, "Нужна абсолютная папка без переходов к родителю\n"},
      {{"create-account", "--language", "ru"}, "Неверные параметры создания аккаунта\n"}};
  for (const auto& [args, err] : failing) {
    auto run = run_launcher(launcher_binary(), args, box.env());
    EXPECT_EQ(run.exit_code, 1) << args.front();
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, err);
  }
  // These start the desktop run, which cannot build its application without a display.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"gui"}, {"--tray", "x"}, {"self-update"}}) {
    auto run = run_launcher(launcher_binary(), args, box.env());
    EXPECT_EQ(run.exit_code, 101);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, kNoDisplay);
  }
}

TEST(LauncherEntry, TheChosenDataFolderIsTheOneTheContextCreates) {
  Sandbox box;
  auto program = copy_launcher_into(box.dir / "app");
  auto home = box.dir / "home";
  std::map<std::string, std::string> env = {{"HOME", home.string()}};

  auto plain = run_launcher(program, {"help"}, env);
  EXPECT_EQ(plain.exit_code, 0);
  EXPECT_EQ(plain.out, kUsage);
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Tarnell/LauncherNative"));

  auto xdg = env;
  xdg["XDG_DATA_HOME"] = (box.dir / "xdg").string();
  EXPECT_EQ(run_launcher(program, {"help"}, xdg).exit_code, 0);
  EXPECT_TRUE(std::filesystem::is_directory(box.dir / "xdg/Tarnell/LauncherNative"));

  // A profile of exactly 8,192 bytes names the folder; demonstration mode ignores it and uses
  // a folder of its own, so both launchers can run side by side.
  std::string data = (box.dir / "profile-data").string();
  box.dir.write("app/launcher-profile.json", profile_of_size(data, 8192));
  auto profiled = run_launcher(program, {"help"}, env);
  EXPECT_EQ(profiled.exit_code, 0) << profiled.err;
  EXPECT_TRUE(std::filesystem::is_directory(data));
  auto demo = run_launcher(program, {"--demo"}, env);
  EXPECT_EQ(demo.exit_code, 101);
  EXPECT_EQ(demo.err, kNoDisplay);
  EXPECT_TRUE(std::filesystem::is_directory(home / ".local/share/Tarnell/LauncherNativeDemo"));

  // A data folder inside the launcher's folder is refused by the context load.
  auto inside = run_launcher(program, {"help"}, {{"TARNELL_NATIVE_DATA", (box.dir / "app/data").string()}});
  EXPECT_EQ(inside.exit_code, 2);
  EXPECT_EQ(inside.out, "");
  EXPECT_EQ(inside.err, "Профиль пользователя и установленный лаунчер должны находиться в отдельных папках\n");
}

TEST(LauncherEntry, ABrokenConfigurationEndsWithTwoBeforeAnythingElse) {
  Sandbox box;
  auto program = copy_launcher_into(box.dir / "app");
  box.dir.write("app/launcher.json", "{\"accountUrl\": 5}");
  std::string game = (box.dir / "missing-game").string();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"help"}, {"--help"}, {"verify", "--game-dir", game}, {"gui", "--wine", "x"}, {}}) {
    auto run = run_launcher(program, args, box.env());
    EXPECT_EQ(run.exit_code, 2) << (args.empty() ? "" : args[0]);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "invalid type: integer `5`, expected a string at line 1 column 16\n")
        << (args.empty() ? "" : args[0]);
  }
  // The command-line reader still comes first.
  auto bad = run_launcher(program, {"help", "x"}, box.env());
  EXPECT_EQ(bad.err, "Лишние параметры\n");
  // --config must lie beside the program.
  box.dir.write("elsewhere/launcher.json", "{}");
  auto outside =
      run_launcher(launcher_binary(), {"help", "--config", (box.dir / "elsewhere/launcher.json").string()}, box.env());
  EXPECT_EQ(outside.exit_code, 2);
}

// A file that cannot be read at start is named, so that the player knows which one to mend.
TEST(LauncherEntry, FileErrorsAtStartNameTheFile) {
  Sandbox box;
  auto program = copy_launcher_into(box.dir / "app");
  auto config = box.dir / "app/missing.json";
  auto missing = run_launcher(program, {"verify", "--config", config.string()}, box.env());
  EXPECT_EQ(missing.exit_code, 2);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "No such file or directory: " + config.string() + "\n");

  box.dir.write("data/settings.json", "{" + std::string(65'536, ' ') + "}");
  auto large = run_launcher(program, {"help"}, box.env());
  EXPECT_EQ(large.exit_code, 2);
  EXPECT_EQ(large.err, "Файл слишком большой: " + (box.dir / "data/settings.json").string() + "\n");

  // A settings file that is a link is refused, and named too.
  std::filesystem::remove(box.dir / "data/settings.json");
  box.dir.write("elsewhere.json", "{}");
  std::filesystem::create_symlink(box.dir / "elsewhere.json", box.dir / "data/settings.json");
  auto linked = run_launcher(program, {"help"}, box.env());
  EXPECT_EQ(linked.exit_code, 2);
  EXPECT_EQ(linked.err, "Ссылки и junction не поддерживаются: " + (box.dir / "data/settings.json").string() + "\n");
}

TEST(LauncherEntry, OptionsAreCheckedAgainstTheLoadedContext) {
  Sandbox box;
  auto program = copy_launcher_into(box.dir / "app");
  std::filesystem::create_directories(box.dir / "game");
  box.dir.write("a-file", "x");
  // A runtime outside the launcher's folder, as a plain file of the test's own (a system's Wine
  // may be a link, which is refused before its place is looked at).
  box.dir.write("outside/wine", "x");
  std::string game = (box.dir / "game").string();
  std::string missing = (box.dir / "not-yet").string();
  std::string app = (box.dir / "app").string();
  // No release source: the operations that get past the options end at the release check.
  box.dir.write("app/launcher.json", R"({"gameExecutable":"system/L2.exe","releaseUrl":""})");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"verify", "--game-dir", "relative/game"}, 2, "Нужна абсолютная папка без переходов к родителю"},
      {{"verify", "--game-dir", game + "/../game"}, 2, "Нужна абсолютная папка без переходов к родителю"},
      {{"verify", "--game-dir", missing}, 2, "Папка клиента не существует"},
      {{"verify", "--game-dir", (box.dir / "a-file").string()}, 2, "Папка клиента не существует"},
      {{"update", "--game-dir", (box.dir / "a-file").string()}, 2, "Папка клиента не существует"},
      {{"verify", "--game-dir", (box.dir / "data/client").string()},
       2,
       "Клиент и данные лаунчера должны находиться в отдельных папках"},
      {{"verify", "--language", "RU"}, 2, "Неизвестный язык"},
      {{"verify", "--language", "rus"}, 2, "Неизвестный язык"},
      {{"play", "--account", "Abcd"}, 2, "Некорректный игровой аккаунт"},
      {{"play", "--account", "abc"}, 2, "Некорректный игровой аккаунт"},
      // --game-dir is applied before --language, --language before --account.
      {{"play", "--account", "A", "--language", "X", "--game-dir", missing}, 2, "Папка клиента не существует"},
      {{"play", "--account", "A", "--language", "X"}, 2, "Неизвестный язык"},
      {{"gui", "--wine", (box.dir / "outside/wine").string()}, 2, "Среда Wine должна лежать в папке лаунчера"},
      {{"play", "--prefix", "prefix"}, 2, "Нужна абсолютная папка без переходов к родителю"},
      // Accepted options lead on to the operation (or the desktop run).
      {{"update", "--game-dir", missing}, 1, "Не настроен источник выпуска"},
      {{"verify", "--game-dir", game, "--language", "auto"}, 1, "Не настроен источник выпуска"},
      {{"play", "--account", "ab12", "--language", "uk", "--wine", app + "/wine/bin/wine", "--prefix",
        (box.dir / "prefix").string()},
       1,
       "Нужна абсолютная папка без переходов к родителю"},
      {{"gui", "--game-dir", game}, 101, "Не удалось открыть Tarnell: Не удалось открыть окно: нет доступа к дисплею"},
  };
  for (const auto& c : cases) {
    auto run = run_launcher(program, c.args, box.env());
    std::string shown;
    for (auto& a : c.args) shown += a + " ";
    EXPECT_EQ(run.exit_code, c.code) << shown;
    EXPECT_EQ(run.out, "") << shown;
    EXPECT_EQ(run.err, c.err + "\n") << shown;
  }
  // Nothing of it was written to the settings file.
  EXPECT_FALSE(std::filesystem::exists(box.dir / "data/settings.json"));
  EXPECT_FALSE(std::filesystem::exists(box.dir / "not-yet"));
}

TEST(LauncherEntry, NoHomeAndNoDataVariableIsAStartupError) {
  auto run = run_launcher(launcher_binary(), {"bogus"}, {});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Нет папки профиля пользователя\n");
}

}  // namespace
}  // namespace tarnell::test
