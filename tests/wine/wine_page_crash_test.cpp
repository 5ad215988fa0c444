// The page's `play` of a Windows test game that crashes by a write through a null pointer, started
// through the sealed runtime in the launcher's own prefix: the game ends at once without Wine's
// debugger, the page leaves "In game", and the watcher's report of the crash status reaches the
// receiver. A native module planted under the name of one of the runtime's modules, with its
// registry override, loads neither from the player's ~/.wine (never used) nor from the
// launcher's own prefix (the launcher sets the runtime's module order itself). As root the test
// runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "doubles/http_double.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/page_desk_helpers.hpp"
#include "wine/wine_launch_helpers.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using context::LauncherState;
using nlohmann::json;

TEST(WinePageCrash, ACrashedGameEndsAtOnceAndItsReportReachesTheReceiverWhileAPlantedModuleStaysOut) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program(), TARNELL_WINE_PLANTED})) return;
  const SharedPrefix& prefix = shared_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  TempDir dir;
  RecordingDesk recorder;
  Runtime runtime{2, 2};
  TestCa::trust();
  HttpDouble site{HttpDouble::Options{.tls = true}};
  route_game_launch(site);
  EnvGuard protected_key{"XDG_DATA_HOME", (dir / "xdg").string()};
  context::Host host = wine_page_host(dir.path(), site);
  if (::testing::Test::HasFatalFailure()) return;
  HttpDouble receiver{HttpDouble::Options{.tls = true}};
  receiver.route("*", "/diagnostics/ingest", [](const RecordedRequest& r) {
    return Response::json(200, json{{"accepted", json::parse(r.body)["id"]}}.dump());
  });
  host.config.testDiagnostics = true;
  host.config.diagnosticsUrl = receiver.url("/diagnostics/ingest");
  host.state->with([](LauncherState& s) { s.settings.autoErrorReports = true; });
  host.services->error_report_gate.replace(true);
  auto& hooks = test::hooks_of(host);
  hooks.on.page_desk = [&](const platform::App&) { return recorder.desk(); };
  hooks.on.game_window = [](const platform::App&, context::GameWindowStep, std::string_view) { return true; };

  // The player's own prefix, the default one of every Wine program (no WINEPREFIX), and the
  // launcher's, each with the planted module and its override.
  const fs::path home = dir / "home";
  copy_shared_prefix(home / ".wine");
  plant_module(home / ".wine");
  plant_module(host.data_folder / "wine-prefix");
  std::vector<std::unique_ptr<EnvGuard>> environment;
  for (const auto& [name, value] : wine_environment(prefix.path))
    environment.push_back(std::make_unique<EnvGuard>(name, value));
  EnvGuard no_prefix{"WINEPREFIX", std::nullopt};
  EnvGuard player_home{"HOME", home.string()};
  const fs::path report = dir / "report.txt";
  EnvGuard out{"WINE_GAME_OUT", windows_path(report)};
  EnvGuard load{"WINE_GAME_LOAD", "version.dll"};
  EnvGuard crash{"WINE_GAME_CRASH", "1"};

  auto state = [&] { return host.state->with([](LauncherState& s) { return s; }); };
  const auto clicked = std::chrono::steady_clock::now();
  auto played =
      asio::co_spawn(runtime.executor(),
                     session::dispatch_command(platform::App{}, host, recorder.desk(), json{{"command", "play"}}),
                     asio::use_future)
          .get();
  ASSERT_TRUE(played) << played.error().full_text();
  // The game crashes right after its tickets: the page leaves "In game" as soon as it has ended.
  ASSERT_TRUE(wait_until([&] { return !state().running; })) << file_text(report);
  std::printf(
      "[ figure ] Play to the end of a crashed Windows game: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - clicked).count()));
  const std::string lines = file_text(report);
  EXPECT_NE(lines.find("reply 202 202\nreply 202 202\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("load version.dll 0 C:\\windows\\system32\\version.dll\n"), std::string::npos)
      << "the runtime's own module, not the planted one: " << lines;
  EXPECT_TRUE(state().running_games.empty());
  // Neither the game nor a debugger is left: the prefix's server ends with its last process.
  EXPECT_TRUE(wait_until([&] { return !wineserver_running(host.data_folder / "wine-prefix"); }, 500));
  EXPECT_FALSE(wineserver_running(home / ".wine")) << "the player's prefix is never used";

  // The watcher's report of the crash status, sent by the periodic upload pass.
  auto uploads = asio::co_spawn(runtime.executor(), session::upload_pending_reports(host), asio::use_future).get();
  ASSERT_TRUE(uploads) << uploads.error().full_text();
  std::vector<json> uploaded;
  for (const auto& request : receiver.requests()) uploaded.push_back(json::parse(request.body));
  ASSERT_EQ(uploaded.size(), 1u) << json(uploaded).dump();
  EXPECT_EQ(uploaded.front().value("message", ""), "Игра завершилась с кодом -1073741819") << uploaded.front().dump();
  EXPECT_EQ(uploaded.front().value("stage", ""), "game");
  host.services->launcher_update_channel_slot.set(nullptr);
}

}  // namespace
}  // namespace tarnell::test
