// The page's client operations through the dispatch entry against a release-server double with
// real blocks: the first installation, verify of a damaged client, pause and resume, cancel,
// refusals, a failure's report id, the background release check and the automatic update.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <string>

#include "client/update_test_helpers.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "session/dispatch.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_client_release.hpp"
#include "session/live_client_shortcut.hpp"
#include "session/page_desk_helpers.hpp"

namespace tarnell::test {
namespace {

namespace fs = std::filesystem;
using context::LauncherState;
using nlohmann::json;

// File sizes are given in multiples of this, so block counts can be read off them: 2 * kBlock + 10
// bytes make two full blocks and one of 10 bytes.
constexpr std::size_t kBlock = 64 * 1024;

// Three, three and two blocks in three files, covering short last blocks, different codecs and a
// path that is not ASCII. The content does not depend on `version`, so 1.0.0 and 1.0.1 differ in
// their version and not in their files.
ReleaseBuilder small_release(std::string version = "1.0.0") {
  ReleaseBuilder release(std::move(version));
  release.add("system/L2.exe", seeded_bytes(2 * kBlock + 10, 1, false), kBlock, release::Codec::raw);
  release.add("system/Core.dll", seeded_bytes(3 * kBlock, 2), kBlock);
  release.add("Карты/Мир.map", seeded_bytes(kBlock + 7, 3, false), kBlock, release::Codec::br);
  return release;
}

// Ten blocks in one file leave room to hold a middle one back while others arrive and are staged.
ReleaseBuilder big_release() {
  ReleaseBuilder release("1.0.0");
  release.add("system/L2.exe", seeded_bytes(2 * kBlock, 1, false), kBlock, release::Codec::raw);
  release.add("data/big.bin", seeded_bytes(10 * kBlock, 2, false), kBlock, release::Codec::raw);
  return release;
}

class ClientOperations : public ::testing::Test {
 protected:
  // Background entries such as `start_auto_update` take no desk and get theirs through the hook,
  // while `command` passes one directly. Both end in `recorder`, so one list shows all messages in
  // order.
  void SetUp() override {
    TestCa::trust();
    host = desk_test_host(dir / "data");
    host.release_key = release_public_key();
    host.config.releaseUrl = server.source();
    test::hooks_of(host).on.page_desk = [this](const platform::App&) { return recorder.desk(); };
  }

  // Publishes the pointer and serves the blocks, leaving out the hashes in `except`. A test that
  // stalls a block names it there and calls `stall_block` afterwards.
  void publish(const ReleaseBuilder& release, std::uint64_t sequence, const std::set<std::string>& except = {}) {
    server.publish(release.publish(sequence));
    serve_blocks(server.http(), release, except);
  }
  // Serves `hash` with a head that never comes, until the route is replaced.
  void stall_block(const ReleaseBuilder& release, const std::string& hash) {
    Response stalled = Response::text(200, release.blocks().at(hash).stored, "application/octet-stream");
    // The body is the right one and just the head is held, so the client waits inside this request
    // and a test can act on an operation that is surely under way.
    stalled.stall_head = true;
    server.http().route("GET", block_route(hash), stalled);
  }
  void unstall_block(const ReleaseBuilder& release, const std::string& hash) {
    server.http().route("GET", block_route(hash),
                        Response::text(200, release.blocks().at(hash).stored, "application/octet-stream"));
  }
  // Counts by prefix since the last `clear_requests`; each comparison adds 0 or 1.
  std::size_t requests_to(std::string_view prefix) {
    std::size_t n = 0;
    for (const auto& request : server.http().requests()) n += request.path.starts_with(prefix);
    return n;
  }

  // Returns when the whole command has ended. A test that wants to act during an operation uses
  // `start` for that operation and this for the second command.
  Status command(json message) {
    return run_task(session::dispatch_command(platform::App{}, host, recorder.desk(), message));
  }
  // Starts a command on `runtime` and returns its future.
  std::future<Status> start(Runtime& runtime, json message) {
    return asio::co_spawn(runtime.executor(),
                          session::dispatch_command(platform::App{}, host, recorder.desk(), message), asio::use_future);
  }
  // Returns a copy made under the lock. It does not follow later changes, so ask again after each
  // command.
  LauncherState state() {
    return host.state->with([](LauncherState& s) { return s; });
  }
  // Changes the state in memory and writes no settings file.
  void set_folder(const fs::path& folder) {
    host.state->with([&](LauncherState& s) { s.settings.gameFolder = folder.string(); });
  }
  // Locks the recorder because an operation on another runtime may be adding messages at the same
  // time.
  std::vector<json> notices() {
    std::lock_guard lock(recorder.mu);
    std::vector<json> out;
    for (const auto& [type, data] : recorder.messages)
      if (type == "notice") out.push_back(data);
    return out;
  }
  std::vector<json> progress() {
    std::lock_guard lock(recorder.mu);
    std::vector<json> out;
    for (const auto& [type, data] : recorder.messages)
      if (type == "progress") out.push_back(data);
    return out;
  }
  void clear_messages() {
    std::lock_guard lock(recorder.mu);
    recorder.messages.clear();
  }

  // `host` and `game` lie inside this folder, and the initialiser of `game` reads it, so it has to
  // stay ahead of them.
  TempDir dir;
  RecordingDesk recorder;
  ReleaseServer server;
  context::Host host;
  fs::path game = dir / "game";
};

TEST_F(ClientOperations, FirstInstallationThenVerifyRepairsADamagedClient) {
  const ReleaseBuilder release = small_release();
  publish(release, 1);
  ASSERT_TRUE(command({{"command", "setupInstall"}, {"folder", game.string()}, {"autoUpdate", true}}));
  // The text after `<<` is evaluated only when the expectation fails, so `notices()[0]` is not
  // reached while the list is empty.
  EXPECT_TRUE(notices().empty()) << notices()[0].dump();
  EXPECT_EQ(client_files(game), release.files());
  LauncherState after = state();
  EXPECT_TRUE(after.verified);
  EXPECT_FALSE(after.busy);
  EXPECT_FALSE(after.paused);
  EXPECT_EQ(after.client_version.value_or(""), "1.0.0");
  EXPECT_EQ(after.settings.gameFolder, game.string());
  EXPECT_TRUE(after.settings.autoUpdate);
  // The message does not ask for this: an installation that succeeds sets it by itself.
  EXPECT_TRUE(after.settings.setupDismissed);
  ASSERT_TRUE(after.release_pointer);
  EXPECT_EQ((*after.release_pointer)["version"], "1.0.0");
  // The installation's choices are in the settings file.
  auto stored = json::parse(file_bytes(dir / "data" / "settings.json"));
  EXPECT_EQ(stored["gameFolder"], game.string());
  EXPECT_EQ(stored["autoUpdate"], true);
  // A state at the admission and one at the end; progress between them, its percentages whole
  // numbers from 0 to 100.
  auto types = recorder.types();
  // Three is the least that can hold the first state, one progress message and the last state.
  ASSERT_GE(types.size(), 3u);
  EXPECT_EQ(types.front(), "state");
  EXPECT_EQ(types.back(), "state");
  std::set<std::string> phases;
  for (const auto& p : progress()) {
    phases.insert(p["phase"].get<std::string>());
    // A percentage sent as 50.0 or as a negative number would fail here, before the range is
    // looked at.
    ASSERT_TRUE(p["percent"].is_number_unsigned()) << p.dump();
    EXPECT_LE(p["percent"].get<std::uint64_t>(), 100u);
    EXPECT_LE(p["filePercent"].get<std::uint64_t>(), 100u);
  }
  EXPECT_TRUE(phases.contains("download")) << json(phases).dump();

  // A damaged file: verify hashes every file, finds it and repairs it.
  {
    // Opened with `in` as well as `out`, because `out` alone would empty the file.
    std::fstream file(game / "system/Core.dll", std::ios::in | std::ios::out | std::ios::binary);
    // Offset kBlock + 3 lies in the second of the file's three blocks. The size stays as it was,
    // so only the hash can show the damage.
    file.seekp(kBlock + 3);
    file.put('\x5a');
  }
  clear_messages();
  server.http().clear_requests();
  ASSERT_TRUE(command({{"command", "verify"}}));
  EXPECT_TRUE(notices().empty());
  EXPECT_EQ(client_files(game), release.files());
  EXPECT_TRUE(state().verified);
  // Core.dll has three blocks; the two that are still intact must not cause a request.
  EXPECT_EQ(requests_to("/client/chunks/"), 1u) << "only the damaged block is fetched";
  bool checked = false;
  for (const auto& p : progress()) checked = checked || p["phase"] == "check";
  EXPECT_TRUE(checked);

  // Nothing to do: no job runs, the client stays verified.
  server.http().clear_requests();
  // The client is verified and the release is the same, so `update` succeeds without fetching a
  // block.
  ASSERT_TRUE(command({{"command", "update"}}));
  EXPECT_EQ(requests_to("/client/chunks/"), 0u);
  EXPECT_TRUE(state().verified);
}

// Holds one block back to stop an installation in the middle, pauses it there and lets a plain
// `update` finish it. The number of requests shows that the work done before the pause is used.
TEST_F(ClientOperations, APausedInstallationIsResumedByUpdate) {
  const ReleaseBuilder release = big_release();
  // The seventh of the ten blocks, so there is work before it that can be staged.
  const std::string held = release.blocks_of("data/big.bin")[6];
  publish(release, 1, {held});
  stall_block(release, held);
  // Set as if an earlier client had been verified, to see that an installation which does not
  // finish leaves the flag alone.
  host.state->with([](LauncherState& s) { s.verified = true; });

  // The installation needs threads of its own, because the test thread waits inside `command`
  // while it sends the other messages.
  Runtime runtime(2, 2);
  auto install = start(runtime, {{"command", "setupInstall"}, {"folder", game.string()}});
  // Once the request is stalled the operation has been admitted and is downloading. Without this
  // wait the next commands could arrive before it had begun.
  ASSERT_TRUE(server.http().wait_for_stalls(1, std::chrono::seconds(60)));
  EXPECT_TRUE(state().busy);

  // While it runs: another operation is refused and changes nothing.
  ASSERT_TRUE(command({{"command", "verify"}}));
  ASSERT_EQ(notices().size(), 1u);
  EXPECT_EQ(notices()[0]["key"], std::string(context::launcher_error_page_key(context::LauncherErrorCode::Busy)));
  EXPECT_TRUE(state().busy);

  ASSERT_TRUE(command({{"command", "pause"}}));
  // The pause command only asks for the interruption; the installation has ended when its future
  // is ready.
  ASSERT_EQ(install.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(install.get());
  // The one notice is still the refusal of `verify` from above.
  EXPECT_EQ(notices().size(), 1u) << "a pause ends without an error notice";
  LauncherState paused = state();
  EXPECT_TRUE(paused.paused);
  EXPECT_FALSE(paused.busy);
  EXPECT_TRUE(paused.verified) << "an unfinished installation keeps the flag it had";
  // Resumable: the folder is recorded and the staged work stays.
  EXPECT_EQ(paused.settings.gameFolder, game.string());
  EXPECT_FALSE(staging_files(game).empty());
  // Read before the resumption, because the update that follows uses up the staging files.
  const auto staged = staged_blocks(game, release);
  EXPECT_FALSE(staged.empty());

  // Has to come before the update, which would otherwise wait for the same block again.
  unstall_block(release, held);
  server.http().clear_requests();
  ASSERT_TRUE(command({{"command", "update"}}));
  EXPECT_EQ(notices().size(), 1u);
  EXPECT_EQ(client_files(game), release.files());
  EXPECT_FALSE(state().paused);
  EXPECT_TRUE(state().verified);
  // How many blocks were staged depends on timing, so the expectation is worked out: with 5 of 12
  // blocks staged, 7 requests are due.
  EXPECT_EQ(requests_to("/client/chunks/"), release.blocks().size() - staged.size())
      << "the staged blocks are not fetched again";
}

// Cancels once while the update runs and once after a pause. The first ends with a notice from the
// running update; the second finds nothing running and has to discard the staged work by itself.
TEST_F(ClientOperations, CancelDiscardsTheUnfinishedUpdateRunningOrPaused) {
  const ReleaseBuilder release = big_release();
  const std::string held = release.blocks_of("data/big.bin")[4];
  publish(release, 1, {held});
  stall_block(release, held);
  // Reports are switched on and have an address, so a notice without `reportId` shows that the
  // cancellation itself is left out.
  host.config.testDiagnostics = true;
  host.config.diagnosticsUrl = "https://127.0.0.1:9/ingest";
  // `update` takes its folder from the settings, where `setupInstall` brings one in the message.
  set_folder(game);

  Runtime runtime(2, 2);
  {
    auto update = start(runtime, {{"command", "update"}});
    ASSERT_TRUE(server.http().wait_for_stalls(1, std::chrono::seconds(60)));
    ASSERT_TRUE(command({{"command", "cancel"}}));
    ASSERT_EQ(update.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(update.get());
  }
  ASSERT_EQ(notices().size(), 1u);
  // Unlike a pause, a cancellation is told to the page, as a message and not as an error with a
  // report.
  EXPECT_NE(notices()[0].value("message", "").find("отменена"), std::string::npos) << notices()[0].dump();
  EXPECT_FALSE(notices()[0].contains("reportId")) << "a cancellation is not reported";
  EXPECT_FALSE(state().paused);
  EXPECT_FALSE(state().busy);
  EXPECT_FALSE(state().verified);
  EXPECT_TRUE(staging_files(game).empty());

  // Paused, then cancelled while nothing runs: the staged work goes and `paused` is cleared.
  {
    auto update = start(runtime, {{"command", "update"}});
    // The count includes the stall of the first update, so two means that this update has reached
    // the held block.
    ASSERT_TRUE(server.http().wait_for_stalls(2, std::chrono::seconds(60)));
    ASSERT_TRUE(command({{"command", "pause"}}));
    ASSERT_EQ(update.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_TRUE(update.get());
  }
  EXPECT_TRUE(state().paused);
  EXPECT_FALSE(staging_files(game).empty());
  // From here on the list holds only what the two idle commands send.
  clear_messages();
  ASSERT_TRUE(command({{"command", "pause"}})) << "nothing runs: a pause does nothing";
  EXPECT_TRUE(state().paused);
  ASSERT_TRUE(command({{"command", "cancel"}}));
  EXPECT_TRUE(notices().empty());
  EXPECT_FALSE(state().paused);
  EXPECT_FALSE(state().busy);
  EXPECT_TRUE(staging_files(game).empty());
  // One state in all: the idle pause sends nothing, and the cancel sends the new state without a
  // notice.
  EXPECT_EQ(recorder.types(), std::vector<std::string>({"state"}));
}

// Each case has one reason for a refusal. All must end in one notice, with the state as it was and
// no request to the release server.
TEST_F(ClientOperations, RefusalsBeforeTheAdmissionChangeNothing) {
  publish(small_release(), 1);
  struct Case {
    const char* name;
    json message;
    std::string folder;  // the stored game folder
    bool portable;
    bool game_running;
    std::string expected;  // the notice's message, or its key
  };
  // In the case that sends 7 as its folder this path is stored as well, which shows that a folder
  // of the wrong type is refused and the stored one does not step in.
  const std::string folder = game.string();
  // clang-format off
  const std::vector<Case> cases = {
      {"update without a folder", {{"command", "update"}}, "", false, false, std::string(session::kChooseClientFolder)},
      {"install without a folder", {{"command", "setupInstall"}, {"folder", 7}}, folder, false, false,
       std::string(session::kChooseClientFolder)},
      {"relative folder", {{"command", "setupInstall"}, {"folder", "games/x"}}, "", false, false,
       "Требуется абсолютный путь"},
      {"a game runs", {{"command", "update"}}, folder, false, true, "error.busy"},
      {"portable update", {{"command", "update"}}, folder, true, false,
       std::string(session::kPortableClientNotUpdated)},
      {"portable install", {{"command", "setupInstall"}, {"folder", folder}}, folder, true, false,
       std::string(session::kPortableClientNotUpdated)},
      {"portable verify while a game runs", {{"command", "verify"}}, folder, true, true, "error.busy"},
  };
  // clang-format on
  for (const auto& c : cases) {
    clear_messages();
    // A manifest name makes the client count as portable; an empty one turns that off again for
    // the next case.
    host.config.installedManifest = c.portable ? "client-manifest.json" : "";
    // `verified` and `paused` both start as true, so a refusal that cleared either would be seen
    // below.
    host.state->with([&](LauncherState& s) {
      s.settings.gameFolder = c.folder;
      s.running = c.game_running;
      s.verified = true;
      s.paused = true;
    });
    ASSERT_TRUE(command(c.message)) << c.name;
    auto n = notices();
    ASSERT_EQ(n.size(), 1u) << c.name;
    // A notice carries a key or a message. The key is taken when there is one, so `expected` can
    // hold either "error.busy" or a text.
    EXPECT_EQ(n[0].contains("key") ? n[0]["key"].get<std::string>() : n[0].value("message", ""), c.expected) << c.name;
    LauncherState s = state();
    EXPECT_FALSE(s.busy) << c.name;
    EXPECT_TRUE(s.verified) << c.name;
    EXPECT_TRUE(s.paused) << c.name;
    // The state did not change, so no state message goes out with the notice.
    EXPECT_EQ(recorder.types(), std::vector<std::string>({"notice"})) << c.name;
  }
  // The requests are not cleared between the cases, so this covers all of them.
  EXPECT_EQ(requests_to("/client/"), 0u);
}

TEST_F(ClientOperations, AFailedInstallationKeepsVerifiedAndItsNoticeCarriesTheReportId) {
  // The installation already fails at the release pointer, before there is a block to fetch.
  server.serve_pointer(Response::text(404, "missing"));
  // With reports on, the failure is written to disk. The test looks for it there and does not need
  // the receiver to answer.
  host.config.testDiagnostics = true;
  host.config.diagnosticsUrl = "https://127.0.0.1:9/ingest";
  host.state->with([](LauncherState& s) { s.verified = true; });
  ASSERT_TRUE(command({{"command", "setupInstall"}, {"folder", game.string()}, {"shortcut", true}}));
  auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  // Must hold before the next line, which would throw when converting an absent id to a string.
  ASSERT_TRUE(n[0].contains("reportId")) << n[0].dump();
  const std::string id = n[0]["reportId"];
  EXPECT_EQ(id.size(), 32u);
  bool stored = false;
  // The id in the notice has to lead to a stored report, so it is searched for in the file names
  // under the folder of the live channel.
  for (const auto& entry : fs::recursive_directory_iterator(dir / "data" / "diagnostics" / "live"))
    stored = stored || entry.path().filename().string().find(id) != std::string::npos;
  EXPECT_TRUE(stored);
  LauncherState s = state();
  EXPECT_TRUE(s.verified);
  EXPECT_FALSE(s.busy);
  // A pause records the folder so that the work can be resumed; a failure leaves the settings
  // empty.
  EXPECT_EQ(s.settings.gameFolder, "") << "a failed installation writes no settings";
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
}

// Follows one host from no known release to a finished automatic update and on to a newer release.
// The steps build on each other: the check supplies the pointer without which the update does not
// start.
TEST_F(ClientOperations, TheReleaseCheckAndTheAutomaticUpdate) {
  const ReleaseBuilder release = small_release();
  publish(release, 1);
  // Nothing known yet: the automatic update waits for a release.
  host.state->with([&](LauncherState& s) {
    s.settings.autoUpdate = true;
    s.settings.gameFolder = game.string();
  });
  ASSERT_TRUE(run_task(session::start_auto_update(platform::App{}, host)));
  EXPECT_EQ(requests_to("/client/"), 0u);

  ASSERT_TRUE(run_task(session::refresh_client_release(platform::App{}, host)));
  // Learning of a release sends one state and leaves the client unverified; it installs nothing.
  EXPECT_EQ(recorder.types(), std::vector<std::string>({"state"}));
  ASSERT_TRUE(state().release_pointer);
  EXPECT_FALSE(state().verified);
  // Within 600 seconds a second check does nothing.
  const std::size_t pointer_requests = server.pointer_requests();
  ASSERT_TRUE(run_task(session::refresh_client_release(platform::App{}, host)));
  EXPECT_EQ(server.pointer_requests(), pointer_requests);

  // Every condition that holds the automatic update back.
  struct Hold {
    const char* name;
    // Spoils one condition in a state that would otherwise let the update start.
    std::function<void(LauncherState&)> change;
  };
  const std::vector<Hold> holds = {
      {"off", [](LauncherState& s) { s.settings.autoUpdate = false; }},
      {"no folder", [](LauncherState& s) { s.settings.gameFolder.clear(); }},
      {"busy", [](LauncherState& s) { s.busy = true; }},
      {"running", [](LauncherState& s) { s.running = true; }},
      {"paused", [](LauncherState& s) { s.paused = true; }},
      {"verified", [](LauncherState& s) { s.verified = true; }},
      {"no release", [](LauncherState& s) { s.release_pointer.reset(); }},
  };
  for (const auto& hold : holds) {
    // Restored after each case, so that the reasons do not add up and each is tested alone.
    const LauncherState before = state();
    host.state->with(hold.change);
    server.http().clear_requests();
    ASSERT_TRUE(run_task(session::start_auto_update(platform::App{}, host))) << hold.name;
    EXPECT_EQ(requests_to("/client/"), 0u) << hold.name;
    host.state->with([&](LauncherState& s) { s = before; });
  }
  // A launcher-update channel whose list is not there yet holds it back like the page's
  // blocking status; the quitting launcher starts nothing either.
  host.config.launcherUpdatesUrl = "https://127.0.0.1:9/launcher/channel.json";
  ASSERT_TRUE(run_task(session::start_auto_update(platform::App{}, host)));
  EXPECT_EQ(requests_to("/client/"), 0u);
  // Lifted again, as is `quitting` below; either one left in place would hold back the update that
  // is meant to run.
  host.config.launcherUpdatesUrl.clear();
  host.services->quitting = true;
  ASSERT_TRUE(run_task(session::start_auto_update(platform::App{}, host)));
  EXPECT_EQ(requests_to("/client/"), 0u);
  host.services->quitting = false;

  // The same call with nothing holding it back installs the client. This gives the zero counts
  // above their meaning.
  ASSERT_TRUE(run_task(session::start_auto_update(platform::App{}, host)));
  EXPECT_EQ(client_files(game), release.files());
  EXPECT_TRUE(state().verified);
  EXPECT_EQ(state().client_version.value_or(""), "1.0.0");

  // A new release withdraws the flag; the same one would keep it.
  host.services->release_check_time.set(std::nullopt);
  const ReleaseBuilder next = small_release("1.0.1");
  publish(next, 2);
  clear_messages();
  ASSERT_TRUE(run_task(session::refresh_client_release(platform::App{}, host)));
  EXPECT_FALSE(state().verified);
  EXPECT_EQ((*state().release_pointer)["version"], "1.0.1");
  EXPECT_EQ(recorder.types(), std::vector<std::string>({"state"}));
  // A result that arrives while an operation is busy changes nothing.
  host.services->release_check_time.set(std::nullopt);
  host.services->accepted_pointer.set(nullptr);
  // With the known pointer removed, a result stored in spite of `busy` would show up as a pointer,
  // and a withdrawn flag as `verified` being false.
  host.state->with([](LauncherState& s) {
    s.release_pointer.reset();
    s.verified = true;
    s.busy = true;
  });
  ASSERT_TRUE(run_task(session::refresh_client_release(platform::App{}, host)));
  EXPECT_FALSE(state().release_pointer);
  EXPECT_TRUE(state().verified);
}

// Installs twice, with the string "true" and with the boolean, in a made-up home whose desktop
// folder has a name of its own.
TEST_F(ClientOperations, AnInstallationMakesTheDesktopShortcutOnlyWhenAskedWithTrue) {
  publish(small_release(), 1);
  const fs::path home = dir / "home";
  fs::create_directories(home / ".config");
  {
    std::ofstream dirs(home / ".config" / "user-dirs.dirs");
    // The name holds a space and is not "Desktop", so the shortcut can only get there if this file
    // is read. The folder does not exist yet; the installation has to create it.
    dirs << "# written by a test\nXDG_DESKTOP_DIR=\"$HOME/Рабочий стол\"\n";
  }
  EnvGuard home_env("HOME", home.string());
  // Unset, so that the configuration is looked for in `.config` under the home above and not where
  // the machine's own variable points.
  EnvGuard config_env("XDG_CONFIG_HOME", std::nullopt);
  const fs::path shortcut = home / "Рабочий стол" / "Tarnell.desktop";
  // A string is not accepted in place of the boolean: the installation succeeds and just the
  // shortcut is left out.
  ASSERT_TRUE(command({{"command", "setupInstall"}, {"folder", game.string()}, {"shortcut", "true"}}));
  EXPECT_FALSE(fs::exists(shortcut));
  // Emptied so that the second installation starts from the same point as the first.
  fs::remove_all(game);
  ASSERT_TRUE(command({{"command", "setupInstall"}, {"folder", game.string()}, {"shortcut", true}}));
  EXPECT_TRUE(notices().empty()) << notices()[0].dump();
  ASSERT_TRUE(fs::exists(shortcut));
  const std::string text = file_bytes(shortcut);
  EXPECT_NE(text.find("Exec=\""), std::string::npos) << text;
  // The entry names the folder of the running program, here that of the test, so the expected line
  // is built from the process's own path.
  EXPECT_NE(text.find("\nPath=" + context::current_process_inputs().program_path.parent_path().string() + "\n"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace tarnell::test
