#pragma once
// The page's Play in the real window, for any game: the launcher's desktop run on the test's
// virtual X server under a real window manager, `play` posted through the page's own bridge, the
// window minimized once the start settles and shown again when the game has ended.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/env_guard.hpp"
#include "context/launcher_context.hpp"

namespace tarnell::test {

struct WindowPlayGame {
  // Puts the portable client into `root`/game (the game waits for the file `root`/stop, then
  // ends with 0) and its signed manifest into `host`'s configuration folder, sets what the start
  // needs in `host`, and returns the environment the game is to see, kept until the run ends.
  std::function<std::vector<std::unique_ptr<EnvGuard>>(const std::filesystem::path& root, context::Host& host)> install;
  // Whether the started game's own report shows that it runs as it should (polled).
  std::function<bool(const std::filesystem::path& root)> runs;
  // What the failure message shows of the game's report.
  std::function<std::string(const std::filesystem::path& root)> report;
};

// Runs the whole check with GoogleTest's assertions; skips without a display, a session bus or
// the window manager (Debian package openbox).
void run_page_play_in_window(const WindowPlayGame& game);

}  // namespace tarnell::test
