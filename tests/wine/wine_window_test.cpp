// The window of the Windows test game run by Wine under a virtual X server, found by the real
// search for streamable game windows through its process and the rules of Wine's windows.
// As root the test runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "common/xvfb.hpp"
#include "session/live_stream_windows.hpp"
#include "support/ascii.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

TEST(WineGameWindow, TheSearchFindsTheWindowsGamesWindowByItsProcessAndWinesRules) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program()})) return;
  const SharedPrefix& prefix = shared_windowed_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  ASSERT_EQ(ensure_display(), "");
  TempDir dir;
  WindowedWineGame running(dir.path(), prefix.path);
  ASSERT_TRUE(running.shown()) << "the game's window appears within a minute";
  const fs::path program = running.program();
  const auto pid = running.pid();
  const fs::path kLoader = kDebianWineLoader;

  // Its hidden windows of the same class (Wine's input-method window first) are passed over.
  const std::map<std::uint32_t, std::string> tokens = {{pid, std::string(64, 'c')}};
  auto found = session::find_game_processes({program, kLoader}, {{"hero01", pid}}, tokens);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].pid, pid) << "the window's process is the started Unix process";
  EXPECT_EQ(found[0].title, "Tarnell Wine Game");
  EXPECT_EQ(found[0].account, "hero01");
  EXPECT_EQ(found[0].stream_token, std::string(64, 'c'));

  const struct {
    const char* what;
    session::GameProgram game;
    std::size_t found;
  } cases[] = {
      {"the letter case of the program's path", {ascii_upper(program.string()), kLoader}, 1},
      {"the program's path with a detour", {dir / "system/../system/L2.exe", kLoader}, 1},
      {"the native rules: the window's class is Wine's", {program}, 0},
      {"the native program beside it", {dir / "system/L2.bin"}, 0},
      {"another loader", {program, dir / "wine64"}, 0},
      {"another Windows program of the same name", {dir / "other/L2.exe", kLoader}, 0},
      {"another Windows program in the folder", {dir / "system/L3.exe", kLoader}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(session::find_game_processes(c.game, {}, {}).size(), c.found) << c.what;

  EXPECT_TRUE(running.stop());
}

}  // namespace
}  // namespace tarnell::test
