// The Windows test game started by the real launcher through a copy of Debian's Wine sealed as a
// runtime bundle: `play` of the command line with the master account's launch channel, the exit
// code, the paths as the game sees them, and the runtime check that stops a start. When the tests
// run as root the launcher runs as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "doubles/http_double.hpp"
#include "startup/cli_operation_helpers.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kSession(64, '7');

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class WinePlay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
    const SharedPrefix& prefix = shared_wine_prefix();
    if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
    prefix_ = prefix.path;
    box.run_unprivileged();
    for (const auto& [name, value] : wine_environment(prefix_)) box.set_environment(name, value);
    // Inherited by the launcher, a module override must not reach the runtime of the game.
    box.set_environment("WINEDLLOVERRIDES", "kernel32=n");
    box.set_environment("WINE_GAME_OUT", windows_path(report_file()));
    // The launcher's own prefix of the sandbox's data folder, copied from the shared one; a test
    // of the first start removes it.
    seed_launcher_prefix(box.data());
    route_game_launch(site);
    install_client_bundle(box, {{"system/L2.exe", file_text(wine_game_program())},
                                {"zep_integrity_host", "protection"},
                                {"tarnell-launcher-native", "native launcher"}});
    box.configure("", {{"installedManifest", "client.manifest"},
                       {"wineExecutable", kBundleWine},
                       {"runtimeManifest", "runtime-manifest.json"},
                       {"personalRouting", true},
                       {"routingServer", 12},
                       {"accountUrl", site.url("/ma/")}});
    copy_wine_into(launcher_folder());
    const fs::path key = fs::path(TARNELL_SOURCE_DIR) / "tests/release/keys/test-release-private.pem";
    auto sealed = run_launcher(box.program(),
                               {"seal-runtime", "--bundle", launcher_folder().string(), "--key", key.string(),
                                "--version", "8.0", "--platform", "linux-x64"},
                               box.environment());
    ASSERT_EQ(sealed.exit_code, 0) << sealed.err;
  }
  fs::path launcher_folder() const { return box.program().parent_path(); }
  fs::path own_prefix() const { return box.data() / "wine-prefix"; }
  fs::path report_file() const { return box.root() / "game-report.txt"; }
  std::vector<std::string> game_report() const { return GameReport{report_file()}.lines(); }
  bool reported(const std::string& line) const { return GameReport{report_file()}.has(line); }
  bool reported_prefix(const std::string& start) const { return GameReport{report_file()}.has_prefix(start); }
  LauncherRun play(std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"play", "--session-stdin", "true"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return box.run(arguments, kSession + "\n");
  }

  HttpDouble site{HttpDouble::Options{.tls = true}};
  CliSandbox box;
  fs::path prefix_;
};

TEST_F(WinePlay, TheWindowsGameStartsThroughTheSealedRuntimeAndConfirmsThroughTheListener) {
  struct Case {
    std::vector<std::string> options;
    std::string game_exit;
    int exit_code;
    std::string error;  // what the run's error output holds
  };
  const fs::path wine = launcher_folder() / kBundleWine;
  // The explicit prefix is a copy of its own: another test's bundle may serve the shared one.
  const fs::path explicit_prefix = box.root() / "explicit-prefix";
  copy_shared_prefix(explicit_prefix);
  // The configured runtime in the launcher's own prefix, and the same one named on the command
  // line with an explicit prefix. A code that the game passes to its exit keeps its low byte on
  // Linux (a crash's status comes whole, through the prefix's crash debugger).
  const std::vector<Case> cases = {{{}, "7", 7, ""},
                                   {{"--wine", wine.string(), "--prefix", explicit_prefix.string()}, "213", 213, ""},
                                   {{}, "300", 44, ""}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.game_exit);
    fs::remove(report_file());
    site.clear_requests();
    box.set_environment("WINE_GAME_EXIT", c.game_exit);
    auto run = play(c.options);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
    // The game reached the listener over Winsock and the listener's ticket came back whole.
    const auto lines = game_report();
    auto reply = std::ranges::find_if(lines, [](const std::string& line) { return line.starts_with("reply "); });
    ASSERT_NE(reply, lines.end()) << file_text(report_file());
    EXPECT_EQ(*reply, "reply 202 202");
    EXPECT_EQ(std::ranges::count(lines, "reply 202 202"), 2) << "a ticket for each of the game's two keys";
    bool asked = false;
    for (const auto& request : site.requests()) asked = asked || request.path == "/ma/launcher/launch";
    EXPECT_TRUE(asked) << "the listener asked the site for the game's tickets";
    // Its folder and program as the Windows program sees them, through the drive that maps "/".
    EXPECT_TRUE(reported("cwd " + windows_path(box.game() / "system"))) << file_text(report_file());
    EXPECT_TRUE(reported("module " + windows_path(box.game() / "system/L2.exe"))) << file_text(report_file());
    EXPECT_TRUE(reported_prefix("env ZEP_LAUNCH_TOKEN="));
    // The inherited module override is gone; the launcher names the runtime's own modules as
    // builtin instead.
    EXPECT_FALSE(reported_prefix("env WINEDLLOVERRIDES=kernel32=n")) << file_text(report_file());
    EXPECT_TRUE(reported_prefix("env WINEDLLOVERRIDES=")) << file_text(report_file());
  }
  EXPECT_FALSE(wineserver_running(explicit_prefix)) << "the bundle's Wine server ends with the game";
  EXPECT_FALSE(wineserver_running(own_prefix()));
}

// A crash (a write through a null pointer) ends the game at once, with no debugger left behind,
// and the run names the Windows crash status whole: 0xC0000005 is not the exit code 5.
TEST_F(WinePlay, ACrashEndsThePlayAtOnceAndIsToldAsTheCrashStatus) {
  box.set_environment("WINE_GAME_CRASH", "1");
  const auto started = std::chrono::steady_clock::now();
  auto run = play();
  const auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("[ figure ] play of a crashing Windows game: %.1f s\n", seconds);
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_NE(run.err.find("Игра завершилась с кодом -1073741819"), std::string::npos) << run.err;
  EXPECT_TRUE(reported("reply 202 202")) << "the game ran up to its crash";
  // The prefix's server ends with its last process: neither the game nor a debugger stays.
  for (int i = 0; i < 250 && wineserver_running(own_prefix()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(wineserver_running(own_prefix()));
  EXPECT_TRUE(fs::is_empty(own_prefix() / "drive_c/tarnell/exit-status")) << "the status was read and removed";
}

// The first start makes the launcher's own prefix with the bundle's Wine (saying so on its
// progress line), never the inherited WINEPREFIX; a later start reuses it. Without LANG and
// LC_ALL the runtime still opens the game in its folder of Cyrillic letters and spaces.
TEST_F(WinePlay, TheFirstStartMakesTheLaunchersPrefixAndAFolderOfAnyLettersOpensWithoutALocale) {
  fs::remove_all(own_prefix());
  box.unset_environment("LANG");
  box.unset_environment("LC_ALL");
  box.set_environment("WINE_GAME_EXIT", "0");
  ASSERT_NE(box.game().string().find("Мои игры"), std::string::npos);
  double times[2] = {0, 0};
  for (double& time : times) {
    fs::remove(report_file());
    const auto started = std::chrono::steady_clock::now();
    auto run = play();
    time = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_TRUE(reported("module " + windows_path(box.game() / "system/L2.exe"))) << file_text(report_file());
    EXPECT_TRUE(reported("reply 202 202"));
    bool preparing = false;
    for (const auto& line : stderr_lines(run.err)) preparing = preparing || line.value("phase", "") == "runtime";
    EXPECT_EQ(preparing, &time == &times[0]) << run.err;
  }
  std::printf("[ figure ] play through the runtime: %.1f s with a new prefix, %.1f s later\n", times[0], times[1]);
  EXPECT_TRUE(fs::exists(own_prefix() / "system.reg"));
  EXPECT_TRUE(fs::exists(own_prefix() / "drive_c/tarnell/crash-status.exe"));
}

// A Wine server of another build that serves the launcher's prefix would run the game with its
// own build: the start stops with its program named, and no game runs.
TEST_F(WinePlay, AWineServerNotFromTheBundleStopsTheStart) {
  platform::ProcessRequest server;
  const std::vector<std::string> arguments = {"/usr/lib/wine/wineserver64", "-f", "-p60"};
  if (::geteuid() == 0) {
    (void)::chown(box.root().c_str(), 65534, 65534);  // as the sandbox's runs hand it over
    server.program = "/usr/bin/setpriv";
    server.arguments = {"--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    server.arguments.insert(server.arguments.end(), arguments.begin(), arguments.end());
  } else {
    server.program = arguments.front();
    server.arguments.assign(arguments.begin() + 1, arguments.end());
  }
  server.environment = {"PATH=/usr/bin:/bin", "WINEPREFIX=" + own_prefix().string()};
  server.stdin_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(server);
  ASSERT_TRUE(child) << child.error().full_text();
  struct Ended {
    platform::ChildProcess& child;
    ~Ended() {
      (void)child.send_signal(SIGTERM);
      (void)child.wait();
    }
  } ended{*child};
  for (int i = 0; i < 500 && !wineserver_running(own_prefix()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(wineserver_running(own_prefix()));
  auto run = play();
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.err, "Префикс Wine обслуживает wineserver не из среды лаунчера: /usr/lib/wine/wineserver64\n");
  EXPECT_FALSE(fs::exists(report_file())) << "the game never started";
}

TEST_F(WinePlay, AChangedRuntimeStopsTheStart) {
  const fs::path runtime = launcher_folder() / "runtime";
  const fs::path modules = runtime / "lib/x86_64-linux-gnu/wine/x86_64-windows";
  struct Case {
    const char* name;
    fs::path file;      // written, or appended to when it exists
    std::string error;  // how the start's error begins
  };
  // Each names the file by its path inside the launcher folder, which the redaction of the
  // error text keeps (an absolute path of 80 characters or more would read "[redacted].dll").
  ASSERT_GE((modules / "extra.dll").string().size(), 80u);
  const std::vector<Case> cases = {
      {"a tampered module", modules / "kernel32.dll",
       "Файл не соответствует подписанному комплекту: runtime/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll\n"},
      {"a tampered loader", runtime / "lib/wine/wine64",
       "Файл не соответствует подписанному комплекту: runtime/lib/wine/wine64\n"},
      {"an unlisted module", modules / "extra.dll",
       "Лишний файл в среде Wine: runtime/lib/x86_64-linux-gnu/wine/x86_64-windows/extra.dll\n"},
      {"a case twin of a listed module", modules / "KERNEL32.dll",
       "Регистр папки клиента не соответствует выпуску: runtime/lib/x86_64-linux-gnu/wine/x86_64-windows/kernel32.dll\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(report_file());
    const bool existed = fs::exists(c.file);
    const std::string before = existed ? file_text(c.file) : std::string();
    std::ofstream(c.file, std::ios::binary | std::ios::app) << "x";
    auto run = play();
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.err, c.error);
    EXPECT_FALSE(fs::exists(report_file())) << "the game never started";
    // Undone for the next case.
    if (existed)
      std::ofstream(c.file, std::ios::binary | std::ios::trunc) << before;
    else
      fs::remove(c.file);
  }
  // The bundle as sealed starts again.
  box.set_environment("WINE_GAME_EXIT", "0");
  auto run = play();
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(reported_prefix("reply "));
}

}  // namespace
}  // namespace tarnell::test
