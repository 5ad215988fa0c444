/*
 * Drives one full Play cycle and checks it from outside, through the X server and the game's own
 * report. Preparation runs from the display to the window manager, folders, host and environment,
 * and must be complete before the desktop starts, because the host is moved into that run. The
 * steps then post `play` and follow the window from mapped to iconic and back, while the file
 * `stop` in the temporary folder decides when the game ends. One deadline covers the waits.
 */
#include "startup/page_play_window_helpers.hpp"

#include <gtest/gtest.h>

#include "common/desk_override.hpp"
#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "common/xvfb.hpp"
#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "platform/process.hpp"
#include "release/release_server_helpers.hpp"
#include "session/live_launch.hpp"
#include "startup/main_desktop.hpp"
#include "startup/page_window_helpers.hpp"

namespace tarnell::test {

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarnell: Launcher";
constexpr auto kSafety = 200s;

}  // namespace

void run_page_play_in_window(const WindowPlayGame& game) {
  const auto deadline = std::chrono::steady_clock::now() + kSafety;
  auto left = [&] {
    // Each wait gets what remains of the shared budget: after 150 s of the 200 s, 50 s. Past the
    // deadline it is 0, not a negative duration.
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(d, 0ms);
  };
  if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = ensure_session_bus(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  X11Probe probe;
  ASSERT_TRUE(probe.ok());
  WindowManager wm;
  Status started = wm.start(dir / "home", probe, left());
  // Tested before the assertion, so an absent window manager skips while one that fails to start
  // fails the test.
  if (wm.missing) GTEST_SKIP() << started.error().message;
  ASSERT_TRUE(started) << started.error().message;
  fs::create_directories(dir / "runtime");
  // The XDG convention wants the runtime directory accessible to its owner alone.
  fs::permissions(dir / "runtime", fs::perms::owner_all);

  context::Host host = window_test_host(dir.path());
  host.config.installedManifest = "client-manifest.json";
  host.config.gameExecutable = "system/l2.exe";
  host.config.personalRouting = false;  // unless the game's installation signs in
  host.release_key = release_public_key();
  host.state->with([&](context::LauncherState& s) {
    s.settings.gameFolder = (dir / "game").string();
    s.settings.afterLaunch = "minimize";
  });
  // A second owner of the state, since `host` is moved away before `running` is first polled.
  const std::shared_ptr<context::StateLock> shared_state = host.state;
  auto running = [&] { return shared_state->with([](context::LauncherState& s) { return s.running; }); };

  EnvGuard home("HOME", (dir / "home").string());
  EnvGuard runtime("XDG_RUNTIME_DIR", (dir / "runtime").string());
  EnvGuard config_home("XDG_CONFIG_HOME", (dir / "config").string());
  EnvGuard backend("GDK_BACKEND", std::string("x11"));
  EnvGuard no_at("NO_AT_BRIDGE", std::string("1"));
  const std::vector<std::unique_ptr<EnvGuard>> game_environment = game.install(dir.path(), host);
  // A fatal assertion leaves only the function it is in, so one raised during the install has to
  // be checked for here.
  if (::testing::Test::HasFatalFailure()) return;

  // The page's `ready` hands the application to the test at once, so no service of the
  // configuration is reached.
  ReadyCatcher ready;
  // The page's notices, for the failure message: a refused start ends in one.
  auto outcome = std::make_shared<std::string>();
  auto notices = [outcome](AdjustableHooks& hooks) {
    // `desk` captures the earlier hook before the assignment replaces it, so the new hook wraps
    // it.
    hooks.on.page_desk = [outcome, desk = hooks.on.page_desk](const platform::App& app) {
      const context::PageDesk page = desk(app);
      DeskOverrides seen;
      seen.send = [outcome, page](std::string_view type, nlohmann::json data) {
        // Copied before the move empties `data`; every message still goes on to the page.
        if (type == "notice") *outcome += data.dump() + "\n";
        page->send(type, std::move(data));
      };
      return override_desk(page, std::move(seen));
    };
  };

  int code = run_desktop_with_steps(
      ready, ready.desktop_host(std::move(host), notices), left(), [&](const platform::App& app) {
        std::optional<X11Window> window;
        ASSERT_TRUE(wait_until([&] { return (window = probe.find_client(kTitle)) && window->mapped; }, left()));
        // Kept apart because `window` is overwritten by later lookups.
        const unsigned long id = window->id;
        post(app, {{"command", "play"}});
        // Capped at a minute so that a refused start reports its notices without using up the
        // whole budget.
        ASSERT_TRUE(wait_until(running, std::min(left(), std::chrono::milliseconds(60s))))
            << "the game never started: " << *outcome;
        EXPECT_TRUE(wait_until([&] { return game.runs(dir.path()); }, left())) << game.report(dir.path());
        // Once the start has settled the window is minimized.
        EXPECT_TRUE(wait_until([&] { return probe.iconic(id); }, left())) << "the window stayed";
        dir.write("stop", "");
        EXPECT_TRUE(wait_until([&] { return !running(); }, left()));
        EXPECT_TRUE(wait_until(
            [&] { return (window = probe.find_client(kTitle)) && window->mapped && !probe.iconic(id); }, left()))
            << "the window did not come back";
      });
  // Written again for a step that returned early on a failed assertion, which would leave the game
  // waiting.
  dir.write("stop", "");
  EXPECT_EQ(code, 0);
}

}  // namespace tarnell::test
