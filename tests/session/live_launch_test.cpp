// The page's `play` through the dispatch entry with the fake game in a signed client bundle: the
// start and its environment, the watcher seeing the exit, the after-launch actions, two Plays at
// once, the refusals, and the stream tokens of the running games. A game is never started by
// root, so when the tests run as root each test that starts one runs again as an unprivileged
// user in a process of its own, and the root run only checks that run's outcome.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/unprivileged_run.hpp"
#include "doubles/http_double.hpp"
#include "platform/process.hpp"
#include "release/bundle_test_helpers.hpp"
#include "release/launcher_channel_test_helpers.hpp"
#include "release/release_server_helpers.hpp"
#include "session/dispatch.hpp"
#include "session/live_launch.hpp"
#include "streaming/stream_files.hpp"
#include "support/sha256.hpp"

#include "session/page_desk_helpers.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using context::GameWindowStep;
using context::LauncherState;
using nlohmann::json;

std::string file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

fs::path fake_game_program() { return reachable_program(TARNELL_FAKE_GAME); }

// A portable client: game/system/l2.exe is the fake game, sealed into an installed-client bundle
// manifest beside the configuration.
class Play : public ::testing::Test {
 protected:
  void SetUp() override {
    make_host();
    manifest.format = 1;
    manifest.purpose = std::string(release::kInstalledClientPurpose);
    manifest.version = "1.0.0";
    manifest.executable = "system/l2.exe";
    fs::create_directories(game / "system");
    fs::copy_file(fake_game_program(), game / "system/l2.exe");
    const std::string program = file_bytes(game / "system/l2.exe");
    manifest.files.push_back({"system/l2.exe", program.size(), sha256_hex(program), false});
    add(std::string(release::kIntegrityHostFile), "host");
    add(std::string(release::kNativeLauncherFile), "native");
    seal();
  }
  void seal() { dir.write("data/client-manifest.json", sealed_bundle_manifest(manifest, release_private_key())); }
  // A fresh launcher context over the same data folder, with every entry point in place.
  void make_host() {
    host = desk_test_host(dir / "data");
    host.release_key = release_public_key();
    host.config.installedManifest = "client-manifest.json";
    host.config.gameLanguageArguments = {"/Multilang:{languageId}", "-lang={language}"};
    host.state->with([&](LauncherState& s) {
      s.settings.gameFolder = game.string();
      s.settings.gameLanguage = "ru";
      s.game_language_table = release::Localization{"en", {{"en", 0}, {"ru", 8}}};
    });
    auto& hooks = test::hooks_of(host);
    hooks.on.page_desk = [this](const platform::App&) { return recorder.desk(); };
    hooks.on.game_window = [this](const platform::App&, GameWindowStep step, std::string_view) {
      std::lock_guard lock(recorder.mu);
      steps.push_back(step);
      return true;
    };
    hooks.on.begin_quit = [this](const platform::App&) { quits.fetch_add(1); };
  }
  void TearDown() override {
    // A game still running ends now, so that its watcher finishes before the runtime does.
    dir.write("stop", "");
    wait_until([&] { return !state().running; });
    // A launcher-update channel's HTTP client lives on the runtime, which ends before the context.
    host.services->launcher_update_channel_slot.set(nullptr);
  }
  void add(const std::string& path, const std::string& content) {
    dir.write("game/" + path, content);
    manifest.files.push_back({path, content.size(), sha256_hex(content), false});
  }
  std::future<Status> start_play() {
    return asio::co_spawn(runtime.executor(),
                          session::dispatch_command(platform::App{}, host, recorder.desk(), json{{"command", "play"}}),
                          asio::use_future);
  }
  void play() { ASSERT_TRUE(start_play().get()); }
  LauncherState state() {
    return host.state->with([](LauncherState& s) { return s; });
  }
  std::vector<json> notices() {
    std::lock_guard lock(recorder.mu);
    std::vector<json> out;
    for (const auto& [type, data] : recorder.messages)
      if (type == "notice") out.push_back(data);
    return out;
  }
  std::vector<GameWindowStep> window_steps() {
    std::lock_guard lock(recorder.mu);
    return steps;
  }
  // Waits (bounded) until `done` holds; the outcome is checked by the caller.
  template <class F>
  bool wait_until(F done) {
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
  }
  std::vector<std::string> game_report() {
    std::vector<std::string> lines;
    std::istringstream in(file_bytes(dir / "report.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  TempDir dir;
  RecordingDesk recorder;
  std::vector<GameWindowStep> steps;  // under recorder.mu
  std::atomic<int> quits{0};
  context::Host host;
  fs::path game = dir / "game";
  release::BundleManifest manifest;
  EnvGuard out{"FAKE_GAME_OUT", (dir / "report.txt").string()};
  EnvGuard wait{"FAKE_GAME_WAIT_FILE", std::nullopt};
  EnvGuard code{"FAKE_GAME_EXIT", std::nullopt};
  Runtime runtime{2, 2};
};

TEST_F(Play, StartsTheGameWithItsEnvironmentAndTheWatcherUndoesTheStart) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  EnvGuard inherited_token{"zep_launch_TOKEN", "inherited"};
  EnvGuard compat{"__COMPAT_LAYER", "RunAsInvoker"};
  wait.set((dir / "stop").string());
  play();
  EXPECT_TRUE(notices().empty()) << notices().front().dump();
  LauncherState running = state();
  ASSERT_EQ(running.running_games.size(), 1u);
  const auto [label, pid] = *running.running_games.begin();
  EXPECT_EQ(label, "#pid:" + std::to_string(pid));
  EXPECT_TRUE(running.running && running.verified && !running.busy);
  EXPECT_EQ(host.services->last_game_process_id.load(), pid);
  const auto tokens = host.services->stream_tokens.get();
  ASSERT_TRUE(tokens.contains(pid));
  const std::string token = tokens.at(pid);
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(streaming::read_stream_tokens(host.data_folder).get(pid), token);

  dir.write("stop", "");
  ASSERT_TRUE(wait_until([&] { return !state().running; }));
  ASSERT_TRUE(wait_until([&] { return host.services->stream_tokens.get().empty(); }));
  EXPECT_TRUE(state().running_games.empty());
  EXPECT_EQ(host.services->last_game_process_id.load(), 0u);
  EXPECT_FALSE(fs::exists(host.data_folder / streaming::kStreamTokensFile));
  // The game ended before its start settled: no after-launch action, no window step.
  EXPECT_TRUE(window_steps().empty());

  const auto lines = game_report();
  auto has = [&](const std::string& line) { return std::ranges::find(lines, line) != lines.end(); };
  EXPECT_TRUE(has("arg /Multilang:8"));
  EXPECT_TRUE(has("arg -lang=ru"));
  EXPECT_TRUE(has("env ZEP_STREAM_TOKEN=" + token));
  EXPECT_TRUE(has("env TARNELL_LAUNCHER_GUI=1"));
  EXPECT_TRUE(has("cwd " + (game / "system").string()));
  for (const auto& line : lines) {
    EXPECT_FALSE(line.starts_with("env zep_launch_TOKEN") || line.starts_with("env ZEP_LAUNCH"));
    EXPECT_FALSE(line.starts_with("env __COMPAT_LAYER"));
    EXPECT_FALSE(line.starts_with("env ZEP_REQUIRED_INTEGRITY_SHA256"));
  }
}

TEST_F(Play, ExitCodesTellTheWindowLimitAndBringTheWindowBack) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  struct Case {
    const char* code;
    std::optional<json> notice;
    bool restored;
  };
  const Case cases[] = {
      {"0", std::nullopt, false},
      {"213", json{{"key", "notice.windowLimit"}, {"params", {{"active", 2}, {"max", 1}}}, {"level", "info"}}, true},
      {"236", std::nullopt, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(recorder.mu);
      recorder.messages.clear();
      steps.clear();
    }
    code.set(std::string(c.code));
    play();
    ASSERT_TRUE(wait_until([&] { return !state().running; })) << c.code;
    // The state snapshot after the exit comes last, after any notice.
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(recorder.mu);
      return recorder.messages.size() >= 3 && recorder.messages.back().first == "state";
    })) << c.code;
    const auto sent = notices();
    if (c.notice) {
      ASSERT_EQ(sent.size(), 1u) << c.code;
      EXPECT_EQ(sent.front(), *c.notice);
    } else {
      EXPECT_TRUE(sent.empty()) << c.code << " " << sent.front().dump();
    }
    EXPECT_EQ(window_steps(), c.restored ? std::vector{GameWindowStep::Restore} : std::vector<GameWindowStep>{})
        << c.code;
  }
}

TEST_F(Play, AfterLaunchHidesTheWindowAndShowsItAgainWhenTheGameEnds) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  for (auto [setting, step] :
       {std::pair{"minimize", GameWindowStep::Minimize}, std::pair{"tray", GameWindowStep::HideToTray}}) {
    fs::remove(dir / "stop");
    {
      std::lock_guard lock(recorder.mu);
      steps.clear();
    }
    host.state->with([&](LauncherState& s) { s.settings.afterLaunch = setting; });
    wait.set((dir / "stop").string());
    play();
    // Three seconds after the start the window goes; it comes back only once the game ended.
    ASSERT_TRUE(wait_until([&] { return !window_steps().empty(); })) << setting;
    EXPECT_EQ(window_steps(), std::vector{step}) << setting;
    EXPECT_TRUE(state().running);
    dir.write("stop", "");
    ASSERT_TRUE(wait_until([&] { return window_steps().size() == 2; })) << setting;
    EXPECT_EQ(window_steps(), (std::vector{step, GameWindowStep::Restore})) << setting;
    EXPECT_FALSE(state().running);
  }
}

TEST_F(Play, CloseAfterLaunchRunsTheQuitSequenceWhileTheGameRunsOn) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  host.state->with([&](LauncherState& s) { s.settings.afterLaunch = "close"; });
  wait.set((dir / "stop").string());
  play();
  // The start settles after 3 seconds, the launcher quits 15 seconds later.
  ASSERT_TRUE(wait_until([&] { return quits.load() == 1; }));
  EXPECT_TRUE(state().running);
  EXPECT_TRUE(window_steps().empty());
  // The quit sequence, not the watcher, ends the launcher; this watcher has ended and the game
  // stays recorded until then.
  dir.write("stop", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(state().running);
  host.state->with([](LauncherState& s) {
    s.running_games.clear();
    s.running = false;
  });
}

TEST_F(Play, TwoPlaysAtOnceStartOneGame) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  wait.set((dir / "stop").string());
  auto first = start_play();
  auto second = start_play();
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(state().running_games.size(), 1u);
  const auto sent = notices();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent.front().value("key", ""), "error.busy") << sent.front().dump();
  EXPECT_FALSE(state().busy);
}

// Signed in, the game started and its ticket refused with 401: when the game ends the refusal
// ends the launch's session and the page hears it, unless the player has signed in again
// meanwhile, whose newer session stays with its file and nothing is said.
TEST_F(Play, ARefusedTicketEndsTheLaunchsSessionButNeverANewerOne) {
  if (!run_unprivileged({TARNELL_FAKE_GAME})) return;
  EnvGuard protected_key{"XDG_DATA_HOME", (dir / "xdg").string()};
  TestCa::trust();
  HttpDouble site{HttpDouble::Options{.tls = true}};
  site.route("POST", "/ma/launcher/gameaccounts", Response::json(200, R"({"accounts":["hero01"]})"));
  site.route("POST", "/ma/launcher/launch", Response::json(401, "{}"));
  host.config.personalRouting = true;
  host.config.routingServer = 3;
  host.config.accountUrl = site.url("/ma/");
  auto& slot = host.services->session_slot;
  const std::string launched(64, 'a'), newer(64, 'b');
  auto sign_in = [&](const std::string& session) {
    ASSERT_TRUE(account::store_master_session(slot, host.data_folder, host.config.accountUrl, session));
  };
  auto session_file = account::master_session_file(host.data_folder, host.config.accountUrl);
  ASSERT_TRUE(session_file);
  wait.set((dir / "stop").string());
  for (const bool signed_in_again : {false, true}) {
    SCOPED_TRACE(signed_in_again ? "signed in again" : "still the launch's session");
    {
      std::lock_guard lock(recorder.mu);
      recorder.messages.clear();
    }
    fs::remove(dir / "stop");
    fs::remove(dir / "report.txt");
    host.state->with([](LauncherState& s) { s.settings.gameAccount = "hero01"; });
    sign_in(launched);
    play();
    ASSERT_TRUE(state().running) << json(notices()).dump();
    // The game asked for its ticket and heard the failure reply.
    ASSERT_TRUE(wait_until([&] { return file_bytes(dir / "report.txt").find("reply 2 2\n") != std::string::npos; }))
        << file_bytes(dir / "report.txt");
    if (signed_in_again) sign_in(newer);
    dir.write("stop", "");
    ASSERT_TRUE(wait_until([&] { return !state().running; }));
    ASSERT_TRUE(wait_until([&] {
      std::lock_guard lock(recorder.mu);
      return !recorder.messages.empty() && recorder.messages.back().first == "state";
    }));
    const std::optional<std::string> now = slot.get();
    const auto types = recorder.types();
    const bool signed_out = std::ranges::find(types, "account") != types.end();
    if (signed_in_again) {
      EXPECT_EQ(now, newer);
      EXPECT_TRUE(fs::exists(session_file->folder / session_file->name));
      EXPECT_FALSE(signed_out);
      EXPECT_TRUE(notices().empty()) << json(notices()).dump();
    } else {
      EXPECT_EQ(now, std::nullopt);
      EXPECT_FALSE(fs::exists(session_file->folder / session_file->name));
      EXPECT_TRUE(signed_out);
      EXPECT_EQ(notices(), (std::vector<json>{json{{"key", "notice.sessionExpired"}, {"level", "info"}}}));
    }
  }
}

// The start's game-account check refused with 401: the launch's session ends and the page hears
// it, unless the player signed in again while the check was on its way; then the newer session
// stays, nothing is said, and no game starts.
TEST_F(Play, A401OfTheStartsAccountCheckEndsOnlyTheCurrentSession) {
  EnvGuard protected_key{"XDG_DATA_HOME", (dir / "xdg").string()};
  TestCa::trust();
  HttpDouble site{HttpDouble::Options{.tls = true}};
  const std::string launched(64, 'a'), newer(64, 'b');
  for (const bool signed_in_again : {false, true}) {
    SCOPED_TRACE(signed_in_again ? "signed in again" : "still the start's session");
    recorder.messages.clear();
    make_host();
    host.state->with([](LauncherState& s) {
      s.verified = true;
      s.settings.gameAccount = "hero01";
    });
    host.config.personalRouting = true;
    host.config.routingServer = 3;
    host.config.accountUrl = site.url("/ma/");
    auto& slot = host.services->session_slot;
    ASSERT_TRUE(account::store_master_session(slot, host.data_folder, host.config.accountUrl, launched));
    site.route("POST", "/ma/launcher/gameaccounts", [&](const test::RecordedRequest&) {
      if (signed_in_again) (void)account::store_master_session(slot, host.data_folder, host.config.accountUrl, newer);
      return Response::json(401, "{}");
    });
    play();
    const LauncherState after = state();
    EXPECT_FALSE(after.running);
    EXPECT_FALSE(after.busy);
    EXPECT_TRUE(after.running_games.empty());
    if (signed_in_again) {
      EXPECT_EQ(slot.get(), newer);
      EXPECT_TRUE(notices().empty()) << json(notices()).dump();
    } else {
      EXPECT_EQ(slot.get(), std::nullopt);
      EXPECT_EQ(notices(), (std::vector<json>{json{{"key", "notice.sessionExpired"}, {"level", "info"}}}));
    }
  }
}

// Refusals that end before a process would start run as any user.
TEST_F(Play, FailuresBeforeTheStartClearBusyAndVerifiedAndLeaveNothingRunning) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string key_or_text;
    bool verified_after;
  };
  const Case cases[] = {
      {"relative folder", [&] { host.state->with([](LauncherState& s) { s.settings.gameFolder = "game"; }); }, "",
       false},
      {"bundle without the executable",
       [&] {
         manifest.files.erase(manifest.files.begin());
         seal();
       },
       "", false},
      {"busy", [&] { host.state->with([](LauncherState& s) { s.busy = true; }); }, "error.busy", true},
      {"routing without a session",
       [&] {
         host.config.personalRouting = true;
         host.config.accountUrl = "https://account.example/";
       },
       "error.launchLoginRequired", true},
  };
  for (const auto& c : cases) {
    make_host();
    host.state->with([](LauncherState& s) { s.verified = true; });
    c.arrange();
    const bool busy_before = state().busy;
    play();
    const auto sent = notices();
    ASSERT_FALSE(sent.empty()) << c.name;
    if (!c.key_or_text.empty()) {
      EXPECT_EQ(sent.back().value("key", ""), c.key_or_text) << c.name << sent.back().dump();
    }
    const LauncherState after = state();
    EXPECT_EQ(after.verified, c.verified_after) << c.name;
    EXPECT_EQ(after.busy, busy_before) << c.name;
    EXPECT_FALSE(after.running) << c.name;
    EXPECT_TRUE(host.services->stream_tokens.get().empty()) << c.name;
    host.state->with([](LauncherState& s) { s.busy = false; });
    recorder.messages.clear();
  }
}

// The launcher-update gate of a start, against a signed channel whose entry for this platform
// must be installed before a game starts: refused in every case; an installed copy that has not
// downloaded the new launcher yet starts fetching it in the background and says so from the start;
// the page's status is forced blocking only when nothing newer is on offer.
TEST_F(Play, ALauncherThatMustBeUpdatedRefusesTheStartAndAnInstalledCopyFetchesTheNewOne) {
  struct Case {
    const char* name;
    bool installed;
    bool channel_served;
    bool downloads;
    bool forced_blocking;
    bool swapped_back = false;  // the offered version was swapped back after a failed start
  };
  const Case cases[] = {
      {"installed copy", true, true, true, false},
      {"portable copy", false, true, false, false},
      {"channel unreachable, nothing stored", true, false, false, true},
      {"installed copy, the version swapped back", true, true, false, false, true},
  };
  for (const auto& c : cases) {
    HttpDouble server({.tls = true});
    const std::string address = server.url("/updates/channel.json");
    if (c.channel_served)
      server.route("GET", "/updates/channel.json",
                   Response::text(200, sealed_channel(channel_document(1)), "application/json"));
    else
      server.route("GET", "/updates/channel.json", Response::text(503, "down", "text/plain"));

    make_host();
    TempDir launcher;
    host.launcher_folder = launcher.path();
    if (c.installed) launcher.write("uninstall.list", "x");
    host.config.launcherUpdatesUrl = address;
    host.services->launcher_update_channel_slot.set(
        channel_handle(launcher / "launcher-updates", address, trusted_http_client()));
    if (c.swapped_back) {
      ASSERT_TRUE(release::note_failed_launcher_update(*host.services->launcher_update_channel_slot.get(), "2.1.22"));
    }

    // The launcher update step's fetch of the new launcher's package.
    auto package_asked = [&] {
      for (const auto& r : server.requests())
        if (r.path.find("Tarnell-Launcher-2.1.22") != std::string::npos) return true;
      return false;
    };

    play();
    const auto sent = notices();
    ASSERT_FALSE(sent.empty()) << c.name;
    if (c.channel_served) {
      EXPECT_EQ(sent.back().value("key", ""), "error.launcherUpdateRequired") << c.name << sent.back().dump();
    }
    EXPECT_FALSE(state().busy) << c.name;
    EXPECT_FALSE(state().running) << c.name;
    // The page's launcher status, once: blocking; failed where the channel could not be read or
    // the version was swapped back; the download of an installed copy shown from its start.
    ASSERT_EQ(std::ranges::count(recorder.types(), "launcherUpdate"), 1) << c.name;
    const json status = *recorder.last("launcherUpdate");
    EXPECT_EQ(status["blocking"], true) << c.name << status.dump();
    EXPECT_EQ(status["failed"], c.forced_blocking || c.swapped_back) << c.name << status.dump();
    EXPECT_EQ(status["downloading"], c.downloads) << c.name << status.dump();
    EXPECT_EQ(status["manual"], c.channel_served && !c.installed) << c.name << status.dump();
    if (c.downloads) {
      EXPECT_EQ(status["total"], 1000u) << c.name;
      // The installed copy's step goes on in the background and asks for the package.
      EXPECT_TRUE(wait_until(package_asked)) << c.name;
    } else {
      EXPECT_FALSE(webhost::read_launcher_download_progress(host).version) << c.name;
      EXPECT_FALSE(package_asked()) << c.name;
    }
    recorder.messages.clear();
  }
}

// An unreachable channel with a stored copy that asks for nothing: the start goes on past the
// launcher-update gate only where offline starts are allowed, as the command line's does.
TEST_F(Play, AnUnreachableLauncherChannelStopsTheStartUnlessOfflineStartsAreAllowed) {
  for (const bool offline : {false, true}) {
    HttpDouble server({.tls = true});
    const std::string address = server.url("/updates/channel.json");
    server.route("GET", "/updates/channel.json", Response::text(503, "down", "text/plain"));

    make_host();
    TempDir launcher;
    host.launcher_folder = launcher.path();
    host.config.launcherUpdatesUrl = address;
    host.config.offlineLaunchEnabled = offline;
    json stored = channel_document(1);
    stored["applications"] = json::array({channel_application("linux-x64", "2.1.21")});
    launcher.write("launcher-updates/" + std::string(release::kStoredChannelFile), sealed_channel(stored));
    host.services->launcher_update_channel_slot.set(
        channel_handle(launcher / "launcher-updates", address, trusted_http_client()));

    const Status played = start_play().get();
    // The page's launcher status, once: failed where the unreachable channel stops the start.
    ASSERT_EQ(std::ranges::count(recorder.types(), "launcherUpdate"), 1) << "offline " << offline;
    EXPECT_EQ((*recorder.last("launcherUpdate"))["failed"], !offline) << recorder.last("launcherUpdate")->dump();
    if (!offline) {
      EXPECT_TRUE(played);
      const auto sent = notices();
      ASSERT_FALSE(sent.empty());
      EXPECT_NE(sent.back().dump().find("503"), std::string::npos) << sent.back().dump();
      EXPECT_FALSE(state().running);
    }
    wait_until([&] { return !state().running; });
    host.services->launcher_update_channel_slot.set(nullptr);
    recorder.messages.clear();
  }
}

TEST(LaunchParts, LanguageArgumentsAndLabels) {
  EXPECT_EQ(account::game_language_arguments(
                {"/Multilang:{languageId}", "plain", "{languageId}-{languageId}", "{language}"}, "ru", 8),
            (std::vector<std::string>{"/Multilang:8", "plain", "8-8", "ru"}));
  EXPECT_TRUE(account::game_language_arguments({}, "ru", 8).empty());
  EXPECT_EQ(session::running_game_label(false, "hero", 4312), "#pid:4312");
  EXPECT_EQ(session::running_game_label(true, "hero", 4312), "hero");

  auto env = session::launch_environment(std::nullopt, std::string(64, 'a'), std::nullopt);
  auto value_of = [&](std::string_view name) -> std::optional<std::optional<std::string>> {
    std::optional<std::optional<std::string>> last;
    for (const auto& change : env)
      if (change.name == name) last = change.value;
    return last;
  };
  EXPECT_EQ(value_of("ZEP_STREAM_TOKEN"), std::optional<std::string>(std::string(64, 'a')));
  EXPECT_EQ(value_of("TARNELL_LAUNCHER_GUI"), std::optional<std::string>("1"));
  // Named explicitly as removed: an inherited value never reaches the game.
  EXPECT_EQ(value_of("ZEP_LAUNCH_TOKEN"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_EQ(value_of("TARNELL_CRASH_CONTEXT"), std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  EXPECT_EQ(value_of("ZEP_REQUIRED_INTEGRITY_SHA256"),
            std::optional<std::optional<std::string>>(std::in_place, std::nullopt));
  env = session::launch_environment(std::string(64, 'b'), std::string(64, 'a'), std::string("ctx"));
  EXPECT_EQ(value_of("ZEP_REQUIRED_INTEGRITY_SHA256"), std::optional<std::string>(std::string(64, 'b')));
  EXPECT_EQ(value_of("TARNELL_CRASH_CONTEXT"), std::optional<std::string>("ctx"));
}

// A process id comes free once its game is reaped: an entry is never taken for another process.
TEST(LaunchParts, StreamTokensNeverFollowAReusedProcessId) {
  TempDir dir;
  context::Host host = desk_test_host(dir / "data");
  const std::string a(64, 'a'), b(64, 'b'), c(64, 'c');

  // Stored by an earlier run: the first process (started long before the write), a process id
  // that is surely free (above the kernel's largest) and a process that started after the write.
  platform::ProcessRequest request;
  request.program = "/bin/sleep";
  request.arguments = {"30"};
  auto later = platform::spawn_process(request);
  ASSERT_TRUE(later);
  const auto later_pid = static_cast<std::uint32_t>(later->pid());
  streaming::StreamTokenStore stored;
  stored.put(1, a);
  stored.put(4'194'305, b);
  stored.put(later_pid, b);
  ASSERT_TRUE(streaming::write_stream_tokens(host.data_folder, stored));
  const fs::path file = host.data_folder / streaming::kStreamTokensFile;
  fs::last_write_time(file, fs::last_write_time(file) - std::chrono::minutes(1));

  session::store_stream_token(host, 77, c);
  auto map = host.services->stream_tokens.get();
  EXPECT_EQ(map.at(1), a);
  EXPECT_FALSE(map.contains(later_pid));
  EXPECT_FALSE(map.contains(4'194'305));
  EXPECT_EQ(map.at(77), c);

  // A later game under the same id replaced the entry: the first game's end leaves it.
  session::store_stream_token(host, 77, b);
  session::drop_stream_token(host, 77, c);
  EXPECT_EQ(host.services->stream_tokens.get().at(77), b);
  EXPECT_EQ(streaming::read_stream_tokens(host.data_folder).get(77), b);
  session::drop_stream_token(host, 77, b);
  EXPECT_FALSE(host.services->stream_tokens.get().contains(77));
  (void)later->send_signal(SIGKILL);
  (void)later->wait();
}

}  // namespace
}  // namespace tarnell::test
