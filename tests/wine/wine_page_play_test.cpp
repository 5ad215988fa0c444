// The page's `play` through the dispatch entry with the Windows test game in a signed client
// bundle, started through a copy of Debian's Wine sealed as the launcher's runtime bundle and
// signed in to the master account: the game's confirmation through the launch listener and the
// watcher's after-launch step, the running state, the launch variables and crash-request folder
// as the game sees them, the exit code that tells the window limit and brings the window back,
// and a changed runtime that stops the start. As root the test runs again as nobody, since a game
// is never started by root.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "client/installed_bundle.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "doubles/http_double.hpp"
#include "release/release_server_helpers.hpp"
#include "release/seal_runtime.hpp"
#include "session/dispatch.hpp"
#include "session/live_launch.hpp"
#include "session/page_desk_helpers.hpp"
#include "wine/wine_launch_helpers.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using context::LauncherState;
using nlohmann::json;

TEST(WinePagePlay, ThePagesPlayStartsTheWindowsGameThroughTheSealedRuntime) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program()})) return;
  const SharedPrefix& prefix = shared_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  TempDir dir;
  RecordingDesk recorder;
  Runtime runtime{2, 2};

  // The launcher folder is the runtime bundle; the portable client holds the Windows test game.
  // Signed in: the start goes through the game-account check and the launch listener, whose
  // tickets the account site double hands out.
  TestCa::trust();
  HttpDouble site{HttpDouble::Options{.tls = true}};
  route_game_launch(site);
  EnvGuard protected_key{"XDG_DATA_HOME", (dir / "xdg").string()};
  context::Host host = wine_page_host(dir.path(), site);
  if (::testing::Test::HasFatalFailure()) return;
  const fs::path app = host.launcher_folder;
  const fs::path game = dir / "game";
  host.state->with([&](LauncherState& s) { s.settings.afterLaunch = "minimize"; });
  // Error reports on, to a receiver double that takes every report.
  HttpDouble receiver{HttpDouble::Options{.tls = true}};
  receiver.route("*", "/diagnostics/ingest", [](const RecordedRequest& r) {
    return Response::json(200, json{{"accepted", json::parse(r.body)["id"]}}.dump());
  });
  host.config.testDiagnostics = true;
  host.config.diagnosticsUrl = receiver.url("/diagnostics/ingest");
  auto& hooks = test::hooks_of(host);
  hooks.on.page_desk = [&](const platform::App&) { return recorder.desk(); };
  // The watcher's window steps, with when they came.
  std::mutex steps_mutex;
  std::vector<std::pair<context::GameWindowStep, std::chrono::steady_clock::time_point>> steps;
  hooks.on.game_window = [&](const platform::App&, context::GameWindowStep step, std::string_view) {
    std::lock_guard lock(steps_mutex);
    steps.emplace_back(step, std::chrono::steady_clock::now());
    return true;
  };
  auto window_steps = [&] {
    std::lock_guard lock(steps_mutex);
    std::vector<context::GameWindowStep> out;
    for (const auto& [step, at] : steps) out.push_back(step);
    return out;
  };
  auto state = [&] { return host.state->with([](LauncherState& s) { return s; }); };
  auto play = [&] {
    return asio::co_spawn(runtime.executor(),
                          session::dispatch_command(platform::App{}, host, recorder.desk(), json{{"command", "play"}}),
                          asio::use_future)
        .get();
  };
  auto notices = [&] {
    std::lock_guard lock(recorder.mu);
    std::vector<json> out;
    for (const auto& [type, data] : recorder.messages)
      if (type == "notice") out.push_back(data);
    return out;
  };

  std::vector<std::unique_ptr<EnvGuard>> environment;
  for (const auto& [name, value] : wine_environment(prefix.path))
    environment.push_back(std::make_unique<EnvGuard>(name, value));
  const fs::path report = dir / "report.txt";
  EnvGuard out{"WINE_GAME_OUT", windows_path(report)};
  EnvGuard wait{"WINE_GAME_WAIT_FILE", windows_path(dir / "stop")};
  // However the test ends, the game ends before the runtime, which waits for its watcher.
  struct EndGame {
    fs::path stop;
    ~EndGame() { std::ofstream(stop) << ""; }
  } end_game{dir / "stop"};
  EnvGuard code{"WINE_GAME_EXIT", "213"};
  // The game crashes: its crash log beside it and the crash request in its launch's folder.
  const std::string crash_id = "0123456789abcdef0123456789abcdef";
  EnvGuard crash{"WINE_GAME_CRASH_ID", crash_id};
  EnvGuard crash_log{"WINE_GAME_CRASH_LOG", "L2_20261227_074500.txt"};

  // The check of the runtime bundle on its own, which every start runs first (a figure).
  const auto checking = std::chrono::steady_clock::now();
  ASSERT_TRUE(client::verify_runtime_bundle(app, release::kRuntimeManifestName, app / kBundleWine, host.release_key,
                                            CancellationToken()));
  std::printf(
      "[ figure ] check of the sealed Wine runtime bundle: %lld ms\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - checking).count()));
  const auto clicked = std::chrono::steady_clock::now();
  ASSERT_TRUE(play());
  EXPECT_TRUE(notices().empty()) << notices().front().dump();
  const LauncherState running = state();
  ASSERT_EQ(running.running_games.size(), 1u);
  const auto pid = running.running_games.begin()->second;
  const std::string token = host.services->stream_tokens.get().at(pid);
  // The crash lines come last, once the crash files are written.
  ASSERT_TRUE(wait_until([&] { return file_text(report).find("crash-written") != std::string::npos; }))
      << "the game wrote: " << file_text(report);
  // The game's process is the one the launcher started: Wine's loader runs the program in it.
  EXPECT_EQ(file_text("/proc/" + std::to_string(pid) + "/comm"), "l2.exe\n");
  const std::string lines = file_text(report);
  EXPECT_NE(lines.find("env ZEP_STREAM_TOKEN=" + token + "\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("env TARNELL_LAUNCHER_GUI=1\n"), std::string::npos) << lines;
  EXPECT_NE(lines.find("cwd " + windows_path(game / "system") + "\n"), std::string::npos) << lines;
  const std::size_t context_at = lines.find("env TARNELL_CRASH_CONTEXT=");
  ASSERT_NE(context_at, std::string::npos) << lines;
  const std::string context = lines.substr(context_at + 26, 32);
  EXPECT_NE(lines.find("crash-folder 1\ncrash-written 1\n"), std::string::npos)
      << "the crash-request folder opens from the Windows side: " << lines;

  // The Windows game took a ticket for each of its two keys over Winsock, which confirms the
  // start: the watcher minimizes the window while the game runs on (without the confirmation it
  // would wait 90 seconds).
  EXPECT_NE(lines.find("reply 202 202\nreply 202 202\n"), std::string::npos) << lines;
  std::vector<RecordedRequest> tickets;
  for (const auto& request : site.requests())
    if (request.path == "/ma/launcher/launch") tickets.push_back(request);
  ASSERT_EQ(tickets.size(), 2u);
  EXPECT_EQ(tickets.front().form()["login"], "hero01");
  EXPECT_EQ(tickets.front().form()["server"], "12");
  EXPECT_EQ(tickets.front().header("Authorization"), "Bearer " + kWineSession);
  ASSERT_TRUE(wait_until([&] { return !window_steps().empty(); }, 3000)) << "the start never settled";
  EXPECT_EQ(window_steps(), std::vector{context::GameWindowStep::Minimize});
  EXPECT_TRUE(state().running);
  {
    std::lock_guard lock(steps_mutex);
    std::printf("[ figure ] Play to the listener's confirmation through Wine: %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(steps.front().second - clicked).count()));
  }

  // Its exit code, 213, tells the window limit as a native game's does.
  dir.write("stop", "");
  ASSERT_TRUE(wait_until([&] { return !state().running; }));
  ASSERT_TRUE(wait_until([&] { return !notices().empty(); }));
  EXPECT_EQ(notices().front(),
            (json{{"key", "notice.windowLimit"}, {"params", {{"active", 2}, {"max", 1}}}, {"level", "info"}}));
  EXPECT_TRUE(wait_until([&] { return window_steps().size() == 2; }, 500));
  EXPECT_EQ(window_steps(), (std::vector{context::GameWindowStep::Minimize, context::GameWindowStep::Restore}))
      << "the window comes back when the game ends";
  EXPECT_TRUE(wait_until([&] { return !wineserver_running(host.data_folder / "wine-prefix"); }, 500))
      << "the Wine server ended";

  // The crash request written by the Windows game becomes a report that the receiver gets.
  auto sent = asio::co_spawn(runtime.executor(),
                             session::dispatch_command(platform::App{}, host, recorder.desk(),
                                                       json{{"command", "sendDiagnostic"}, {"id", crash_id}}),
                             asio::use_future)
                  .get();
  ASSERT_TRUE(sent);
  EXPECT_EQ(recorder.last("diagnosticSent"), (json{{"id", crash_id}, {"sent", true}}));
  ASSERT_EQ(receiver.request_count(), 1u);
  const json uploaded = json::parse(receiver.requests().front().body);
  EXPECT_EQ(uploaded.value("id", ""), crash_id);
  EXPECT_EQ(uploaded.value("code", ""), "CLIENT_CRASH") << uploaded.dump();
  EXPECT_NE(uploaded.dump().find("Access violation at 0x0041c0de"), std::string::npos) << uploaded.dump();
  EXPECT_FALSE(fs::exists(game / ".tarnell/crash-reports" / context / (crash_id + ".json")));

  // A file added under the runtime stops the next start, and no game runs. The page says in its
  // own language that the launcher's runtime is damaged, and Play stays Play: the client is fine.
  // The report of the refusal names the file inside the launcher folder.
  std::ofstream(app / "runtime/lib/wine/extra.so") << "x";
  fs::remove(report);
  const std::size_t reports_before = receiver.request_count();
  ASSERT_TRUE(state().verified);
  auto refused = play();
  EXPECT_TRUE(refused);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(state().running);
  EXPECT_TRUE(state().verified) << "the runtime's refusal does not turn Play into Check";
  EXPECT_FALSE(fs::exists(report));
  ASSERT_FALSE(notices().empty());
  const json damaged = notices().back();
  EXPECT_EQ(damaged.value("key", ""), "error.runtimeDamaged") << damaged.dump();
  EXPECT_EQ(damaged.value("level", ""), "bad");
  ASSERT_TRUE(damaged.contains("reportId")) << damaged.dump();
  auto reported =
      asio::co_spawn(runtime.executor(),
                     session::dispatch_command(platform::App{}, host, recorder.desk(),
                                               json{{"command", "sendDiagnostic"}, {"id", damaged["reportId"]}}),
                     asio::use_future)
          .get();
  ASSERT_TRUE(reported);
  ASSERT_EQ(receiver.request_count(), reports_before + 1);
  const std::string refusal = json::parse(receiver.requests().back().body).value("message", "");
  EXPECT_NE(refusal.find("Лишний файл в среде Wine: runtime/lib/wine/extra.so"), std::string::npos) << refusal;
  host.services->launcher_update_channel_slot.set(nullptr);
}

}  // namespace
}  // namespace tarnell::test
