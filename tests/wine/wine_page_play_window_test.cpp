// The page's Play in the real window with the Windows test game, signed in to the master account
// and started through the sealed Wine runtime: the window goes away once the game has confirmed
// its start through the launch listener and comes back when the game has ended. As root the test
// runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/unprivileged_run.hpp"
#include "release/release_server_helpers.hpp"
#include "release/seal_runtime.hpp"
#include "startup/page_play_window_helpers.hpp"
#include "wine/wine_launch_helpers.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

TEST(WinePagePlayWindow, TheWindowGoesOnTheWindowsGamesConfirmationAndComesBackAtItsEnd) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program()})) return;
  const SharedPrefix& prefix = shared_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  TestCa::trust();
  HttpDouble site{HttpDouble::Options{.tls = true}};
  route_game_launch(site);
  WindowPlayGame windows_game;
  windows_game.install = [&](const fs::path& root, context::Host& host) {
    std::vector<std::unique_ptr<EnvGuard>> environment;
    seal_wine_runtime(host.launcher_folder);
    install_wine_game_client(root / "game", host.config_folder / host.config.installedManifest);
    host.config.wineExecutable = kBundleWine;
    host.config.runtimeManifest = std::string(release::kRuntimeManifestName);
    sign_in_for_wine_play(host, site);
    seed_launcher_prefix(host.data_folder);
    for (const auto& [name, value] : wine_environment(prefix.path))
      environment.push_back(std::make_unique<EnvGuard>(name, value));
    environment.push_back(std::make_unique<EnvGuard>("WINE_GAME_OUT", windows_path(root / "report.txt")));
    environment.push_back(std::make_unique<EnvGuard>("WINE_GAME_WAIT_FILE", windows_path(root / "stop")));
    return environment;
  };
  // Both of the game's tickets came through the listener.
  windows_game.runs = [](const fs::path& root) {
    return file_bytes(root / "report.txt").find("reply 202 202\nreply 202 202\n") != std::string::npos;
  };
  windows_game.report = [](const fs::path& root) { return file_bytes(root / "report.txt"); };
  run_page_play_in_window(windows_game);
}

}  // namespace
}  // namespace tarnell::test
