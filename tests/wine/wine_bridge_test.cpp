// The stream host's game bridge against the Windows test game run by Wine: the relay that the
// bridge runs in the game's Wine reaches the game's named pipe, and the hello, its token check,
// the input records, the release of held input and the game's window go across as they do with a
// native game. As root the test runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "client_bridge.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "common/xvfb.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

const std::string kToken(64, 'b');

// In the unprivileged run, its copy beside the test program, where the host looks for it.
fs::path relay_program() { return reachable_program(fs::path(TARNELL_BINARY_DIR) / "Stream/zep-input-relay.exe"); }

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Connects, waiting while the game's pipe is absent or busy (the game serves one client at a
// time and makes its pipe again after each); the connect's error text otherwise.
std::string connect(zep::ClientBridge& bridge, std::uint32_t pid, const std::string& executable,
                    const std::string& token, const std::string& program) {
  try {
    for (int i = 0; i < 100; ++i) {
      if (bridge.connect(pid, executable, token, program)) return "";
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return "never connected";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(WineGameBridge, TheHostsBridgeReachesTheWindowsGamesPipeThroughTheRelay) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!fs::exists(relay_program())) GTEST_SKIP() << "no input relay: mingw (gcc-mingw-w64-x86-64) is missing";
  if (!run_unprivileged({wine_game_program(), relay_program()})) return;
  const SharedPrefix& prefix = shared_windowed_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  ASSERT_EQ(ensure_display(), "");
  TempDir dir;
  const fs::path input = dir / "input.txt";
  WindowedWineGame running(dir.path(), prefix.path,
                           {"WINE_GAME_INPUT_OUT=" + windows_path(input), "ZEP_STREAM_TOKEN=" + kToken});
  ASSERT_TRUE(running.shown()) << "the game's window appears within a minute";
  const auto pid = running.pid();
  const std::string loader = kDebianWineLoader.string();
  const std::string program = running.program().string();

  {
    zep::ClientBridge bridge;
    ASSERT_EQ(connect(bridge, pid, loader, kToken, program), "");
    // The game's window as the X server knows it, owned by the game's process: what the host
    // captures and checks.
    EXPECT_NE(bridge.window(), 0u);
    EXPECT_TRUE(zep::isGameWindow(bridge.window(), bridge));
    EXPECT_EQ(bridge.windowTitle(), "Tarnell Wine Game");
    EXPECT_TRUE(bridge.sendInput(2, 12, -7));
    EXPECT_TRUE(bridge.sendInput(4, 65, 1));
    EXPECT_FALSE(bridge.sendInput(4, 91, 1)) << "a request out of range never reaches the game";
    bridge.release();
    std::lock_guard lock(bridge.mutex());
    EXPECT_EQ(bridge.request(0, 0, 0), zep::kResultOk);
  }
  EXPECT_EQ(file_text(input),
            "hello ok\ninput 0 0 0\ninput 2 12 -7\ninput 4 65 1\ninput 7 0 0\ninput 8 0 0\ninput 0 0 0\n");

  // The input delay across the boundary, as a figure: each record's round trip from the host's
  // bridge through the relay and the game's pipe to the game's reply, which it sends once it has
  // written the record down.
  {
    zep::ClientBridge bridge;
    ASSERT_EQ(connect(bridge, pid, loader, kToken, program), "");
    constexpr int kRecords = 200;
    std::vector<double> delays;
    for (int i = 0; i < kRecords; ++i) {
      const auto sent = std::chrono::steady_clock::now();
      ASSERT_TRUE(bridge.sendInput(2, i % 40, -(i % 40)));
      delays.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
    }
    bridge.release();
    std::ranges::sort(delays);
    std::printf(
        "[ figure ] input record to the Windows game's reply through the relay: median %.2f ms, "
        "95th percentile %.2f ms, max %.2f ms over %d records\n",
        delays[kRecords / 2], delays[kRecords * 95 / 100], delays.back(), kRecords);
  }
  EXPECT_NE(file_text(input).find("input 2 39 -39\n"), std::string::npos);

  // A host of another game's token, or one that was told another program, is refused.
  {
    zep::ClientBridge bridge;
    EXPECT_EQ(connect(bridge, pid, loader, std::string(64, 'c'), program), "Zep game bridge authentication rejected");
  }
  {
    zep::ClientBridge bridge;
    EXPECT_EQ(connect(bridge, pid, running.program().string(), kToken, program), "Game executable mismatch");
  }
  EXPECT_TRUE(file_text(input).ends_with("hello rejected\n")) << file_text(input);

  EXPECT_TRUE(running.stop());
}

}  // namespace
}  // namespace tarnell::test
