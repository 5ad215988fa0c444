// The page's Play in the real window: the launcher's desktop run on the test's virtual X server
// under a real window manager, a portable client whose game is the fake game, and `play` posted
// through the page's own bridge. The game starts, the running state shows it, the window goes
// away as the after-launch setting says and comes back once the game has ended. As root the test
// runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>
#include <thread>

#include "common/env_guard.hpp"
#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "common/x11_probe.hpp"
#include "common/xvfb.hpp"
#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "platform/process.hpp"
#include "release/bundle_manifest.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "session/live_launch.hpp"
#include "session/model_host.hpp"
#include "startup/main_desktop.hpp"
#include "startup/page_window_helpers.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarnell: Launcher";
constexpr auto kSafety = 200s;

TEST(PagePlayWindow, PlayStartsTheGameAndItsEndBringsTheWindowBack) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  auto left = [&] {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(d, 0ms);
  };
  if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = ensure_session_bus(); !why.empty()) GTEST_SKIP() << why;
  auto wm = platform::find_program("openbox", platform::current_environment());
  if (!wm) GTEST_SKIP() << "no window manager (Debian package openbox)";
  TempDir dir;
  X11Probe probe;
  ASSERT_TRUE(probe.ok());
  platform::ProcessSpec to_spawn;
  to_spawn.program = *wm;
  to_spawn.arguments = {"--sm-disable"};
  to_spawn.environment = platform::current_environment();
  platform::set_environment_variable(to_spawn.environment, "HOME", (dir / "home").string());
  to_spawn.stdout_mode = platform::StreamMode::null;
  to_spawn.stderr_mode = platform::StreamMode::null;
  auto wm_process = platform::spawn_process(to_spawn);
  ASSERT_TRUE(wm_process) << wm_process.error().message;
  struct StopWm {
    platform::ChildProcess& child;
    ~StopWm() {
      (void)child.send_signal(SIGTERM);
      (void)child.wait();
    }
  } stop_wm{*wm_process};
  ASSERT_TRUE(wait_until([&] { return probe.window_manager_present(); }, left()));
  fs::create_directories(dir / "runtime");
  fs::permissions(dir / "runtime", fs::perms::owner_all);

  // The portable client: the fake game as system/l2.exe, its sealed bundle manifest beside the
  // configuration.
  const fs::path game = dir / "game";
  fs::create_directories(game / "system");
  fs::copy_file(reachable_program(TARNELL_FAKE_GAME), game / "system/l2.exe");
  release::BundleManifest manifest;
  manifest.format = 1;
  manifest.purpose = std::string(release::kInstalledClientPurpose);
  manifest.version = "1.0.0";
  manifest.executable = "system/l2.exe";
  const std::string program = file_bytes(game / "system/l2.exe");
  manifest.files.push_back({"system/l2.exe", program.size(), sha256_hex(program), false});
  for (auto [path, content] : {std::pair{release::kIntegrityHostFile, "host"},
                               std::pair{release::kNativeLauncherFile, "native"}}) {
    dir.write("game/" + std::string(path), content);
    manifest.files.push_back({std::string(path), std::string_view(content).size(), sha256_hex(content), false});
  }
  dir.write("program/client-manifest.json", sealed_bundle_manifest(manifest, release_private_key()));

  fs::create_directories(dir / "data");
  session::Host host;
  host.data_folder = dir / "data";
  host.launcher_folder = dir / "program";
  host.config_folder = host.launcher_folder;
  auto config = core::parse_default_config();
  ASSERT_TRUE(config);
  host.config = *config;
  host.config.installedManifest = "client-manifest.json";
  host.config.gameExecutable = "system/l2.exe";
  host.config.personalRouting = false;  // no master account: the game starts without a listener
  host.release_key = release_public_key();
  host.settings_file = "settings.json";
  session::LauncherState state;
  state.settings = core::default_settings();
  state.settings.closeToTray = false;
  state.settings.gameFolder = game.string();
  state.settings.afterLaunch = "minimize";
  host.state = std::make_shared<session::StateLock>(std::move(state));
  host.services = std::make_shared<session::SessionRuntime>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  const std::shared_ptr<session::StateLock> shared_state = host.state;
  auto running = [&] { return shared_state->with([](session::LauncherState& s) { return s.running; }); };

  EnvGuard home("HOME", (dir / "home").string());
  EnvGuard runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
  EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
  EnvGuard backend("GDK_BACKEND", std::string("x11"));
  EnvGuard no_at("NO_AT_BRIDGE", std::string("1"));
  EnvGuard wait_file("FAKE_GAME_WAIT_FILE", (dir / "stop").string());
  EnvGuard report("FAKE_GAME_OUT", (dir / "report.txt").string());

  // The page's `ready` hands the application to the test at once, so no service of the
  // configuration is reached.
  ReadyCatcher ready;
  // The page's notices, for the failure message: a refused start ends in one.
  auto outcome = std::make_shared<std::string>();
  auto notices = [outcome](session::SessionHooks& hooks) {
    hooks.page_desk = [outcome, desk = hooks.page_desk](const platform::App& app) {
      session::PageDesk page = desk(app);
      page.send = [outcome, send = page.send](std::string_view type, nlohmann::json data) {
        if (type == "notice") *outcome += data.dump() + "\n";
        send(type, std::move(data));
      };
      return page;
    };
  };

  std::thread driver([&] {
    std::optional<platform::App> came = ready.wait(left());
    if (!came) {
      ADD_FAILURE() << "the page never came";
      return;
    }
    platform::App app = std::move(*came);
    FinishRun finish{app};
    [&] {
      std::optional<X11Window> window;
      ASSERT_TRUE(wait_until([&] { return (window = probe.find_client(kTitle)) && window->mapped; }, left()));
      const unsigned long id = window->id;
      post(app, {{"command", "play"}});
      ASSERT_TRUE(wait_until(running, std::min(left(), std::chrono::milliseconds(30s)))) << "the game never started: " << *outcome;
      // The fake game wrote its start report: it runs.
      EXPECT_TRUE(wait_until([&] { return file_bytes(dir / "report.txt").find("env TARNELL_LAUNCHER_GUI=1") !=
                                          std::string::npos; },
                             left()));
      // Three seconds after the start the window is minimized.
      EXPECT_TRUE(wait_until([&] { return probe.iconic(id); }, left())) << "the window stayed";
      dir.write("stop", "");
      EXPECT_TRUE(wait_until([&] { return !running(); }, left()));
      EXPECT_TRUE(wait_until([&] { return (window = probe.find_client(kTitle)) && window->mapped && !probe.iconic(id); },
                             left()))
          << "the window did not come back";
    }();
    if (!::testing::Test::HasFatalFailure()) {
      post(app, {{"command", "window"}, {"action", "close"}});
      finish.closed = true;
    }
  });
  int code = startup::run_desktop({}, ready.desktop_host(std::move(host), notices));
  driver.join();
  dir.write("stop", "");
  EXPECT_EQ(code, 0);
}

}  // namespace
}  // namespace tarnell::test
