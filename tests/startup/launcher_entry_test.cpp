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

// Every run gets its own HOME and data folder inside a fresh temporary folder.
struct Sandbox {
  TempDir dir;
  std::map<std::string, std::string> env() const {
    return {{"HOME", (dir.path() / "home").string()},
            {"TARNELL_NATIVE_DATA", (dir.path() / "data").string()}};
  }
};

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
  for (auto& e : std::filesystem::directory_iterator(box.dir.path()))
    entries.push_back(e.path().filename().string());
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

TEST(LauncherEntry, ToolModesThatAreNotBuiltFailWithOne) {
  Sandbox box;
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"seal-runtime"}, "Режим seal-runtime в этой сборке лаунчера недоступен\n"},
      {{"seal-runtime", "--in", "x"}, "Режим seal-runtime в этой сборке лаунчера недоступен\n"},
      {{"check-installed-launcher", "a"}, "Проверка установленного лаунчера в этой сборке недоступна\n"},
  };
  for (const auto& c : cases) {
    auto run = run_launcher(launcher_binary(), c.args, box.env());
    EXPECT_EQ(run.exit_code, 1) << c.args[0];
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err);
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
      {{"doctor", "--expect-launch-files", "4294967296"}, "--expect-launch-files принимает положительное число для doctor"},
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
      {profile_of_size(data, 8193), {"bogus"}, {{"HOME", "/nonexistent"}}, 2, "Файл слишком большой\n"},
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
  for (const auto& c : cases) {
    box.dir.write("app/launcher-profile.json", c.profile);
    auto run = run_launcher(program, c.args, c.env);
    EXPECT_EQ(run.exit_code, c.code) << c.profile.substr(0, 40);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.err) << c.profile.substr(0, 40);
  }

}

TEST(LauncherEntry, NoHomeAndNoDataVariableIsAStartupError) {
  auto run = run_launcher(launcher_binary(), {"bogus"}, {});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "Нет папки профиля Windows\n");
}

}  // namespace
}  // namespace tarnell::test
