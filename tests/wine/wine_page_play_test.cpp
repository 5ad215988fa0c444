// The page's `play` through the dispatch entry with the Windows test game in a signed client
// bundle, started through a copy of Debian's Wine sealed as the launcher's runtime bundle: the
// running state, the launch variables and crash-request folder as the game sees them, the exit
// codes that tell the window limit, and a changed runtime that stops the start. As root the test
// runs again as nobody, since a game is never started by root.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "client/installed_bundle.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "doubles/http_double.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "release/seal_runtime.hpp"
#include "session/dispatch.hpp"
#include "session/live_launch.hpp"
#include "session/page_desk_helpers.hpp"
#include "support/sha256.hpp"
#include "wine/wine_runtime_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using session::LauncherState;

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
bool wait_until(F done, int rounds = 3000) {
  for (int i = 0; i < rounds; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// The repository's private test key: the unprivileged rerun reads its copy.
fs::path sealing_key() {
  if (const char* copies = std::getenv("TARNELL_TEST_COPIES"))
    return fs::path(copies) / "keys/test-release-private.pem";
  return fs::path(TARNELL_SOURCE_DIR) / "tests/release/keys/test-release-private.pem";
}

TEST(WinePagePlay, ThePagesPlayStartsTheWindowsGameThroughTheSealedRuntime) {
  if (auto why = wine_missing(); !why.empty()) GTEST_SKIP() << why;
  if (!run_unprivileged({wine_game_program()})) return;
  const SharedPrefix& prefix = shared_wine_prefix();
  if (!prefix.error.empty()) GTEST_SKIP() << "Wine cannot start here: " << prefix.error;
  TempDir dir;
  RecordingDesk recorder;
  Runtime runtime{2, 2};

  // The launcher folder is the runtime bundle: its launcher.json names the copied Wine loader.
  const fs::path app = dir / "app";
  fs::create_directories(app);
  std::ofstream(app / "launcher.json") << json{{"wineExecutable", kBundleWine}}.dump();
  copy_wine_into(app);
  const std::vector<std::string> seal = {"--bundle", app.string(), "--key", sealing_key().string(),
                                         "--version", "8.0", "--platform", "linux-x64"};
  auto check = [](const fs::path& bundle, std::string_view key, std::string_view purpose, std::string_view program) {
    return client::verify_sealed_bundle(bundle, key, purpose, program, CancellationToken());
  };
  auto sealed = release::seal_runtime_bundle(seal, release_public_key(), check);
  ASSERT_TRUE(sealed) << sealed.error().full_text();

  // The portable client: the Windows test game as system/l2.exe in a signed client bundle.
  const fs::path game = dir / "game";
  fs::create_directories(game / "system");
  fs::copy_file(reachable_program(wine_game_program()), game / "system/l2.exe");
  release::BundleManifest manifest{.format = 1, .purpose = std::string(release::kInstalledClientPurpose),
                                   .version = "1.0.0", .executable = "system/l2.exe"};
  for (const auto& [path, content] : std::map<std::string, std::string>{
           {"system/l2.exe", file_text(game / "system/l2.exe")},
           {std::string(release::kIntegrityHostFile), "host"},
           {std::string(release::kNativeLauncherFile), "native"}}) {
    if (!fs::exists(game / path)) std::ofstream(game / path) << content;
    manifest.files.push_back({path, content.size(), sha256_hex(content), false});
  }
  dir.write("data/client-manifest.json", sealed_bundle_manifest(manifest, release_private_key()));

  session::Host host = desk_test_host(dir / "data");
  host.release_key = release_public_key();
  host.launcher_folder = app;
  host.config.installedManifest = "client-manifest.json";
  host.config.wineExecutable = kBundleWine;
  host.config.runtimeManifest = std::string(release::kRuntimeManifestName);
  host.state->with([&](LauncherState& s) { s.settings.gameFolder = game.string(); });
  // Error reports on, to a receiver double that takes every report.
  TestCa::trust();
  HttpDouble receiver{HttpDouble::Options{.tls = true}};
  receiver.route("*", "/diagnostics/ingest", [](const RecordedRequest& r) {
    return Response::json(200, json{{"accepted", json::parse(r.body)["id"]}}.dump());
  });
  host.config.testDiagnostics = true;
  host.config.diagnosticsUrl = receiver.url("/diagnostics/ingest");
  auto& hooks = test::hooks_of(host);
  hooks.page_desk = [&](const platform::App&) { return recorder.desk(); };
  hooks.game_window = [](const platform::App&, session::GameWindowStep, std::string_view) { return true; };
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
  EnvGuard code{"WINE_GAME_EXIT", "213"};
  // The game crashes: its crash log beside it and the crash request in its launch's folder.
  const std::string crash_id = "0123456789abcdef0123456789abcdef";
  EnvGuard crash{"WINE_GAME_CRASH_ID", crash_id};
  EnvGuard crash_log{"WINE_GAME_CRASH_LOG", "L2_20261227_074500.txt"};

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

  // Its exit code, 213, tells the window limit as a native game's does.
  dir.write("stop", "");
  ASSERT_TRUE(wait_until([&] { return !state().running; }));
  ASSERT_TRUE(wait_until([&] { return !notices().empty(); }));
  EXPECT_EQ(notices().front(),
            (json{{"key", "notice.windowLimit"}, {"params", {{"active", 2}, {"max", 1}}}, {"level", "info"}}));
  EXPECT_TRUE(wait_until([&] { return !wineserver_running(prefix.path); }, 500)) << "the Wine server ended";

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

  // A file added under the runtime stops the next start with its text, and no game runs.
  std::ofstream(app / "runtime/lib/wine/extra.so") << "x";
  fs::remove(report);
  auto refused = play();
  EXPECT_TRUE(refused);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(state().running);
  EXPECT_FALSE(fs::exists(report));
  bool told = false;
  for (const auto& notice : notices()) told = told || notice.dump().find("Лишний файл в среде Wine") != std::string::npos;
  EXPECT_TRUE(told) << json(notices()).dump();
  host.services->launcher_update_channel_slot.set(nullptr);
}

}  // namespace
}  // namespace tarnell::test
