// The window of the Windows test game run by Wine under a virtual X server, found by the real
// search for streamable game windows through its process and the rules of Wine's windows.
// As root the test runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "common/xvfb.hpp"
#include "platform/process.hpp"
#include "session/live_stream_windows.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

// Debian's Wine loader: the process of every program that it runs.
const fs::path kLoader = "/usr/lib/wine/wine64";

std::string upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

TEST(WineGameWindow, TheSearchFindsTheWindowsGamesWindowByItsProcessAndWinesRules) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program()})) return;
  const SharedPrefix& prefix = shared_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  ASSERT_EQ(ensure_display(), "");
  TempDir dir;
  const fs::path program = dir / "system/L2.exe";
  fs::create_directories(program.parent_path());
  fs::copy_file(reachable_program(wine_game_program()), program);
  const fs::path stop = dir / "stop";

  platform::ProcessSpec request;
  request.program = kLoader;
  request.arguments = {program.string()};
  request.environment = platform::current_environment();
  for (const auto& [name, value] : wine_environment(prefix.path)) request.environment.push_back(name + "=" + value);
  request.environment.push_back("WINE_GAME_WINDOW=Tarnell Wine Game");
  request.environment.push_back("WINE_GAME_WAIT_FILE=" + windows_path(stop));
  request.stdin_mode = platform::StreamMode::null;
  auto child = platform::spawn_process(request);
  ASSERT_TRUE(child) << child.error().full_text();
  const auto pid = static_cast<std::uint32_t>(child->pid());

  const session::GameProgram game{program, kLoader};
  const std::map<std::uint32_t, std::string> tokens = {{pid, std::string(64, 'c')}};
  std::vector<session::GameWindow> found;
  for (int i = 0; i < 3000 && found.empty(); ++i) {
    found = session::find_game_processes(game, {{"hero01", pid}}, tokens);
    if (found.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(found.size(), 1u) << "the game's window appears within a minute";
  EXPECT_EQ(found[0].pid, pid) << "the window's process is the started Unix process";
  EXPECT_EQ(found[0].title, "Tarnell Wine Game");
  EXPECT_EQ(found[0].account, "hero01");
  EXPECT_EQ(found[0].stream_token, std::string(64, 'c'));

  const struct {
    const char* what;
    session::GameProgram game;
    std::size_t found;
  } cases[] = {
      {"the letter case of the program's path", {upper(program.string()), kLoader}, 1},
      {"the program's path with a detour", {dir / "system/../system/L2.exe", kLoader}, 1},
      {"the native rules: the window's class is Wine's", {program}, 0},
      {"the native program beside it", {dir / "system/L2.bin"}, 0},
      {"another loader", {program, dir / "wine64"}, 0},
      {"another Windows program of the same name", {dir / "other/L2.exe", kLoader}, 0},
      {"another Windows program in the folder", {dir / "system/L3.exe", kLoader}, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session::find_game_processes(c.game, {}, {}).size(), c.found) << c.what;

  std::ofstream(stop) << "";
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
}

}  // namespace
}  // namespace tarnell::test
