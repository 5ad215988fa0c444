// The page's Play in the real window with the fake game: the launcher's desktop run on the test's
// virtual X server under a real window manager, a portable client whose game is the fake game,
// and `play` posted through the page's own bridge. The game starts, the running state shows it,
// the window goes away as the after-launch setting says (three seconds after the start, without a
// master account) and comes back once the game has ended. As root the test runs again as nobody,
// since a game is never started by root.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "common/unprivileged_run.hpp"
#include "release/bundle_manifest.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "startup/page_play_window_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;

TEST(PagePlayWindow, PlayStartsTheGameAndItsEndBringsTheWindowBack) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  WindowPlayGame fake;
  fake.install = [](const fs::path& root, context::Host& host) {
    // The portable client: the fake game as system/l2.exe, its sealed bundle manifest beside the
    // configuration.
    const fs::path game = root / "game";
    fs::create_directories(game / "system");
    fs::copy_file(reachable_program(TARNELL_FAKE_GAME), game / "system/l2.exe");
    release::BundleManifest manifest;
    manifest.format = 1;
    manifest.purpose = std::string(release::kInstalledClientPurpose);
    manifest.version = "1.0.0";
    manifest.executable = "system/l2.exe";
    const std::string program = file_bytes(game / "system/l2.exe");
    manifest.files.push_back({"system/l2.exe", program.size(), sha256_hex(program), false});
    for (auto [path, content] :
         {std::pair{release::kIntegrityHostFile, "host"}, std::pair{release::kNativeLauncherFile, "native"}}) {
      std::ofstream(game / path) << content;
      manifest.files.push_back({std::string(path), std::string_view(content).size(), sha256_hex(content), false});
    }
    std::ofstream(host.config_folder / "client-manifest.json")
        << sealed_bundle_manifest(manifest, release_private_key());
    std::vector<std::unique_ptr<EnvGuard>> environment;
    environment.push_back(std::make_unique<EnvGuard>("FAKE_GAME_WAIT_FILE", (root / "stop").string()));
    environment.push_back(std::make_unique<EnvGuard>("FAKE_GAME_OUT", (root / "report.txt").string()));
    return environment;
  };
  // The fake game wrote its start report: it runs.
  fake.runs = [](const fs::path& root) {
    return file_bytes(root / "report.txt").find("env TARNELL_LAUNCHER_GUI=1") != std::string::npos;
  };
  fake.report = [](const fs::path& root) { return file_bytes(root / "report.txt"); };
  run_page_play_in_window(fake);
}

}  // namespace
}  // namespace tarnell::test
