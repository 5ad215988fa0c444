/*
 * Pins the state message that a launcher page receives, in two halves. The first half feeds
 * hand-made facts and a configuration straight into state_snapshot_json, and probes
 * client_presence against real files, so table rows isolate single rules. The second half builds a
 * Host around locked launcher state, installs session hooks and runs emit_state_snapshot against a
 * fake desk that logs what it is asked. There the order matters as much as the content: window
 * question, tray refresh, then the message, with the state lock free during the first two. The
 * last test repeats this from four threads.
 */
#include "session/model_snapshot.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "core/messages.hpp"
#include "session/context.hpp"
#include "session/page_desk_helpers.hpp"
#include "session/settings_command.hpp"
#include "support/state_lock_mark.hpp"

namespace tarnell::session {
namespace {

using namespace core;

using nlohmann::json;
using test::TempDir;

// The account, site and release addresses are filled in and links is an empty object, so the flags
// derived from them start out true and the optional links false. Tests then change one thing at a
// time; supportUrl stays unset, yet the support link is expected to be true as long as the account
// site is there.
Config base_config() {
  Config config;
  config.gameExecutable = "system/l2.exe";
  config.accountUrl = "https://tarnell.example/account/";
  config.siteUrl = "https://tarnell.example/";
  config.releaseUrl = "https://tarnell.example/release/";
  config.links = json::object();
  return config;
}

// The game folder is non-empty here, which keeps firstRun out of the way until a test clears it. A
// null profile means nobody is signed in.
SnapshotFacts base_facts() {
  SnapshotFacts f;
  f.settings = default_settings();
  f.settings.gameFolder = "/games/tarnell";
  f.profile = nullptr;
  f.delegated_accounts = json::object();
  return f;
}

// The default nlohmann::json object keeps its keys sorted, so the serialised text must open with
// authConfigured and close with windowMaximized, and "data" precedes "type" for the same reason.
TEST(StateSnapshot, HasAllMembersInByteOrderOnTheWire) {
  auto data = state_snapshot_json(base_facts(), base_config());
  // The counts are taken before the lookups below, because operator[] on a non-const json inserts
  // a null for an absent key and would raise them. They also prove that verifiedAt is really
  // present, which comparing it with null could not. Adding a member to the snapshot means
  // changing 39 here.
  EXPECT_EQ(data.size(), 39u);
  EXPECT_EQ(data["settings"].size(), 15u);
  std::string text = launcher_message_text("state", data);
  // {"data":{"authConfigured":...,"windowMaximized":false},"type":"state"}
  EXPECT_TRUE(text.starts_with(R"({"data":{"authConfigured":)")) << text;
  EXPECT_TRUE(text.ends_with(R"("windowMaximized":false},"type":"state"})")) << text;
  EXPECT_EQ(data["version"], "2.1.21");
  EXPECT_EQ(data["verifiedAt"], nullptr);
  EXPECT_EQ(data["streamSupported"], true);
  EXPECT_EQ(data["desktopShortcutDefault"], false);
  EXPECT_EQ(data["startupNoticeAllowed"], true);
  EXPECT_EQ(data["traySupported"], true);
  EXPECT_EQ(data["modes"]["live"], true);
}

// Separates what the flags decide from what the release facts decide. Being busy hides verified
// but not the download size, and facts of the wrong JSON type count as no facts at all.
TEST(StateSnapshot, FlagsAndReleaseFacts) {
  json facts = {{"version", "c591-7"}, {"totalSize", 5000}, {"packedSize", 2000}, {"notes", {{"ru", {"a"}}}}};
  struct Case {
    const char* name;
    bool verified, busy, existing;
    json release;
    json want_verified, want_download, want_latest;
  };
  // The download size is settled in order: 0 for a verified client, null for an existing one,
  // otherwise packedSize or null. "verified idle" is both verified and existing and gets 0, so
  // verified wins; "fresh install" is neither and gets 2000; "member missing" has an object
  // without packedSize and gets null.
  const Case cases[] = {
      {"verified while busy", true, true, false, facts, false, 0, "c591-7"},
      {"verified idle", true, false, true, facts, true, 0, "c591-7"},
      {"existing client", false, false, true, facts, false, nullptr, "c591-7"},
      {"fresh install", false, false, false, facts, false, 2000, "c591-7"},
      {"no release facts", false, false, false, nullptr, false, nullptr, nullptr},
      {"facts not an object", false, false, false, json::array({1}), false, nullptr, nullptr},
      {"verified without facts", true, false, false, nullptr, true, 0, nullptr},
      {"member missing", false, false, false, json{{"version", "x"}}, false, nullptr, "x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = base_facts();
    f.verified = c.verified;
    f.busy = c.busy;
    f.existing_client = c.existing;
    f.release_facts = c.release;
    auto data = state_snapshot_json(f, base_config());
    EXPECT_EQ(data["verified"], c.want_verified);
    EXPECT_EQ(data["busy"], c.busy);
    EXPECT_EQ(data["downloadSize"], c.want_download);
    EXPECT_EQ(data["latestVersion"], c.want_latest);
    // clientSize and notes are copied from the release facts whatever the flags say. A
    // default-constructed json() is null, the expected value when the facts are not an object or
    // lack the member.
    EXPECT_EQ(data["clientSize"],
              c.release.is_object() && c.release.contains("totalSize") ? c.release["totalSize"] : json());
    EXPECT_EQ(data["notes"], c.release.is_object() && c.release.contains("notes") ? c.release["notes"] : json());
  }
}

TEST(StateSnapshot, RunningAccountsAreLoginsInByteOrder) {
  auto f = base_facts();
  f.running = true;
  // The empty name and the one starting with # are not logins and must drop out. The other two
  // come back sorted, so bob, alice turns into alice, bob.
  f.running_games = {"", "#1234", "bob", "alice"};
  auto data = state_snapshot_json(f, base_config());
  EXPECT_EQ(data["runningAccounts"], json({"alice", "bob"}));
  EXPECT_EQ(data["running"], true);
}

// Checks three answers drawn from one profile: whether the pts channel is offered, whether it was
// refused, and the access word for the current mode. A channel is refused by a JSON false alone; a
// missing entry, the string "no" or the number 0 leaves it allowed.
TEST(StateSnapshot, ChannelAccessByProfile) {
  struct Case {
    const char* name;
    json profile;
    std::string mode;
    bool pts_available, demo, authenticated;
    // A false want_pts has two causes, and want_denied tells them apart. With pts available but
    // refused the pair is false, true; with pts unavailable it is false, false, even if the
    // profile refuses it as well. The demo row has both obstacles and still expects pts.
    bool want_pts, want_denied;
    std::string want_access;
  };
  // A non-null id is what makes a profile count as signed in: an empty array and an object with a
  // null id both end in "login".
  const json signed_in = {{"id", 7}};
  // clang-format off
  const Case cases[] = {
      {"public downloads", nullptr, "live", true, false, false, true, false, "public"},
      {"signed out", nullptr, "live", true, false, true, true, false, "login"},
      {"profile not an object", json::array(), "live", true, false, true, true, false, "login"},
      {"id null", {{"id", nullptr}}, "live", true, false, true, true, false, "login"},
      {"signed in, no client_access", signed_in, "live", true, false, true, true, false, "allowed"},
      {"live refused", {{"id", 7}, {"client_access", {{"live", false}}}}, "live", true, false, true, true, false,
       "denied"},
      {"pts refused on pts", {{"id", 7}, {"client_access", {{"live", true}, {"pts", false}}}}, "pts", true, false,
       true, false, true, "denied"},
      {"pts refused, on live", {{"id", 7}, {"client_access", {{"pts", false}}}}, "live", true, false, true, false,
       true, "allowed"},
      {"pts not boolean", {{"id", 7}, {"client_access", {{"pts", "no"}, {"live", 0}}}}, "live", true, false, true,
       true, false, "allowed"},
      {"client_access not object", {{"id", 7}, {"client_access", false}}, "live", true, false, true, true, false,
       "allowed"},
      {"pts unavailable", {{"id", 7}, {"client_access", {{"pts", false}}}}, "live", false, false, true, false,
       false, "allowed"},
      {"pts unavailable, allowed", {{"id", 7}, {"client_access", {{"pts", true}}}}, "live", false, false, true,
       false, false, "allowed"},
      {"demo", {{"id", 7}, {"client_access", {{"pts", false}}}}, "live", false, true, false, true, false, "public"},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = base_facts();
    f.profile = c.profile;
    // clientAccess speaks about this mode and not about pts in general. The same pts refusal gives
    // "denied" while the mode is pts and "allowed" while it is live.
    f.mode = c.mode;
    f.pts_available = c.pts_available;
    f.demo = c.demo;
    auto config = base_config();
    config.authenticatedDownloads = c.authenticated;
    auto data = state_snapshot_json(f, config);
    EXPECT_EQ(data["modes"]["pts"], c.want_pts);
    EXPECT_EQ(data["ptsAccessDenied"], c.want_denied);
    EXPECT_EQ(data["clientAccess"], c.want_access);
    EXPECT_EQ(data["mode"], c.mode);
  }
}

// Shows how configuration values override each other. Standalone switches off the account features
// and personal routing even when routing is requested, but a support address of its own brings the
// support link back. Routing also needs an account address, and demo mode reports updates as
// configured without a release address.
TEST(StateSnapshot, ConfigurationFlagsAndLinks) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing. Each
    // one edits a fresh base_config, so rows cannot influence one another.
    void (*change)(Config&);
    bool demo;
    json want;  // members of the snapshot, with "links" compared whole
  };
  // clang-format off
  const Case cases[] = {
      {"account site", [](Config&) {}, false,
       {{"authConfigured", true}, {"masterAccountEnabled", true}, {"personalRouting", false}, {"updateConfigured", true},
        {"links", {{"site", true}, {"account", true}, {"support", true}, {"discord", false}, {"telegram", false}}}}},
      {"standalone", [](Config& c) { c.standalone = true; c.personalRouting = true; }, false,
       {{"authConfigured", false}, {"masterAccountEnabled", false}, {"personalRouting", false},
        {"links", {{"site", true}, {"account", false}, {"support", false}, {"discord", false}, {"telegram", false}}}}},
      {"standalone with support", [](Config& c) { c.standalone = true; c.supportUrl = "https://s.example/"; }, false,
       {{"links", {{"site", true}, {"account", false}, {"support", true}, {"discord", false}, {"telegram", false}}}}},
      {"routing", [](Config& c) { c.personalRouting = true; c.routingServer = 65535; }, false,
       {{"personalRouting", true}, {"routingServer", 65535}}},
      {"routing without account site", [](Config& c) { c.personalRouting = true; c.accountUrl.clear(); }, false,
       {{"personalRouting", false}, {"authConfigured", false}}},
      {"links", [](Config& c) { c.links = {{"discord", ""}, {"telegram", "https://t.example/"}}; c.siteUrl.clear(); },
       false,
       {{"links", {{"site", false}, {"account", true}, {"support", true}, {"discord", false}, {"telegram", true}}}}},
      {"links not strings", [](Config& c) { c.links = {{"discord", 1}, {"telegram", nullptr}}; }, false,
       {{"links", {{"site", true}, {"account", true}, {"support", true}, {"discord", false}, {"telegram", false}}}}},
      {"no release source", [](Config& c) { c.releaseUrl.clear(); }, false, {{"updateConfigured", false}}},
      {"no release source in demo", [](Config& c) { c.releaseUrl.clear(); }, true, {{"updateConfigured", true}}},
      {"installed manifest and diagnostics",
       [](Config& c) { c.installedManifest = "bundle.json"; c.testDiagnostics = true; }, false,
       {{"installedClient", true}, {"errorReportsAvailable", true}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = base_config();
    c.change(config);
    auto f = base_facts();
    f.demo = c.demo;
    auto data = state_snapshot_json(f, config);
    // Members that a row does not list go unchecked, so a row names just what its change affects.
    // The links object is compared as a whole, which also catches a link that flips by accident.
    for (const auto& [member, value] : c.want.items()) EXPECT_EQ(data[member], value) << member;
  }
}

// Follows one set of facts through three snapshots, altering it in between, to show which values
// are sorted, which keep their order and which become null or an empty array.
TEST(StateSnapshot, SettingsAccountsAndLastCharacter) {
  auto f = base_facts();
  f.settings.gameFolder.clear();
  f.settings.startWithWindows = true;
  f.game_accounts = {"zed", "amy"};
  f.delegated_accounts = {{"amy", "Owner"}};
  f.game_languages = {"ru", "en", "uk"};
  account::LastCharacter ch;
  ch.login = "amy";
  ch.name = "Amy";
  ch.level = 85;
  ch.classNames = {{"ru", "Маг"}};
  ch.portraitCrop = "0,0,1,1";
  f.last_character = ch;
  auto data = state_snapshot_json(f, base_config());
  // firstRun needs both an empty game folder and setupDismissed still false. Below, setting
  // setupDismissed alone turns it off while the folder stays empty.
  EXPECT_EQ(data["firstRun"], true);
  EXPECT_EQ(data["gameFolder"], "");
  EXPECT_EQ(data["settings"]["startWithWindows"], true);
  // The test sets no language, so this is the value from default_settings.
  EXPECT_EQ(data["settings"]["language"], "uk");
  EXPECT_EQ(data["gameAccounts"], json({"zed", "amy"}));  // the state's order
  EXPECT_EQ(data["delegatedAccounts"], json({{"amy", "Owner"}}));
  EXPECT_EQ(data["gameLanguages"], json({"en", "ru", "uk"}));
  // Whole objects are compared, so portrait has to be present as null when the character has none;
  // leaving the key out would fail.
  EXPECT_EQ(data["lastCharacter"], json({{"login", "amy"},
                                         {"name", "Amy"},
                                         {"level", 85},
                                         {"classNames", {{"ru", "Маг"}}},
                                         {"portrait", nullptr},
                                         {"portraitCrop", "0,0,1,1"}}));
  f.settings.setupDismissed = true;
  f.last_character.reset();
  data = state_snapshot_json(f, base_config());
  EXPECT_EQ(data["firstRun"], false);
  EXPECT_EQ(data["lastCharacter"], nullptr);
  EXPECT_EQ(data["gameLanguages"], json({"en", "ru", "uk"}));
  f.game_languages.clear();
  // No languages gives an empty array and not null, so a reader of the message can iterate without
  // a check.
  EXPECT_EQ(state_snapshot_json(f, base_config())["gameLanguages"], json::array());
}

// A known version settles the question without looking at the disk. Without one, the executable
// must be a regular file at the relative path inside the folder.
TEST(ClientPresence, KnownVersionFileFolderAndLinks) {
  TempDir tmp;
  tmp.write("client/system/l2.exe", "MZ");
  std::filesystem::create_directories(tmp / "dir-exe/system/l2.exe");
  std::filesystem::create_directories(tmp / "linked/system");
  // The link points at a real executable, so a check that followed links would report the game as
  // found. The expected false shows that the link itself is examined.
  std::filesystem::create_symlink(tmp / "client/system/l2.exe", tmp / "linked/system/l2.exe");
  struct Case {
    const char* name;
    std::optional<std::string> version;
    std::string folder;
    bool found;
  };
  const Case cases[] = {
      {"known version, folder gone", "c591-7", (tmp / "gone").string(), true},
      {"executable present", std::nullopt, (tmp / "client").string(), true},
      {"executable is a folder", std::nullopt, (tmp / "dir-exe").string(), false},
      {"executable is a link", std::nullopt, (tmp / "linked").string(), false},
      {"missing folder", std::nullopt, (tmp / "gone").string(), false},
      {"empty folder", std::nullopt, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto presence = client_presence(c.version, c.folder, "system/l2.exe");
    EXPECT_EQ(presence.game_found, c.found);
    // A found game implies an existing client. For the rows that are not found the test makes no
    // statement about existing_client.
    if (c.found) {
      EXPECT_TRUE(presence.existing_client);
    }
  }
  // A version is enough even when no folder is set.
  EXPECT_TRUE(client_presence("v", "", "system/l2.exe").existing_client);
}

}  // namespace
}  // namespace tarnell::session

// ---- Sending from the launcher context -------------------------------------------------------

namespace tarnell::session {
namespace {

using namespace core;

// Wraps the state in its lock and supplies the shared parts of a context, but installs no session
// hooks. Tests install them before the first emit, since hooks_of dereferences the installed
// object.
Host make_host(context::LauncherState state, bool demo = false) {
  Host host;
  host.config = base_config();
  host.demo = demo;
  host.state = std::make_shared<context::StateLock>(std::move(state));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  return host;
}

// The order list mixes two sources, hook or window calls ("window", "tray") and message types
// ("state"), so one comparison covers the whole sequence. The state member holds the most recent
// snapshot and is overwritten by the next.
struct Sent {
  std::vector<std::string> order;
  json state;
};

// A desk that records the window question and the messages of a snapshot in order.
class SnapshotDesk final : public context::DeskParts {
 public:
  // Holds a reference, so the Sent must outlive the desk. It is also what lets the const overrides
  // below record anything.
  explicit SnapshotDesk(Sent& sent, bool maximized = false) : sent_(sent), maximized_(maximized) {}
  bool window_maximized() const override {
    // Checked like the shell's own window question: asked under the state lock, it ends a debug
    // build (the main thread that answers it takes that lock in its handlers).
    expect_state_lock_free("Window::is_maximized");
    sent_.order.push_back("window");
    return maximized_;
  }
  void send(std::string_view type, json data) const override {
    sent_.order.emplace_back(type);
    if (type == "state") sent_.state = std::move(data);
  }

 private:
  Sent& sent_;
  bool maximized_;
};

// The run's hooks with a tray refresh that records its turn.
void record_tray(const Host& host, Sent& sent) {
  // ASSERT_TRUE returns from the enclosing function on failure and therefore needs a void
  // function. The hook set below keeps a reference to sent inside the host's services, so no
  // snapshot may be emitted after sent is gone.
  ASSERT_TRUE(install_session_hooks(*host.services, test::test_session_hooks()));
  test::hooks_of(host).on.refresh_tray = [&sent](const platform::App&, const Host& h) {
    // The state lock is free again by now: taking it here must not wait.
    h.state->with([](context::LauncherState&) {});
    sent.order.push_back("tray");
  };
}

class SnapshotSend : public ::testing::Test {
 protected:
  TempDir tmp;
  // Declared after tmp because its initializer uses that folder, and members are built in
  // declaration order. XDG_CONFIG_HOME is where Linux desktops look for autostart entries, so
  // registering the test program stays inside the temporary folder.
  test::EnvGuard config{"XDG_CONFIG_HOME", (tmp / "config").string()};
  // Stands for a program other than the running test, to ask whether an entry registered for one
  // path is mistaken for another. It is used as a path value and no such file is created.
  const std::filesystem::path program = "/opt/Tarnell/Tarnell.Launcher";
};

// Runs the full path from locked state to sent message, then checks that autostart is read from
// the system's registration and not from the stored setting.
TEST_F(SnapshotSend, OrderAndTheRunningState) {
  context::LauncherState st;
  st.settings = default_settings();
  // This folder does not exist. gameFound is still expected to be true below, because the client
  // version is known and no file is consulted.
  st.settings.gameFolder = (tmp / "gone").string();
  st.settings.startWithWindows = true;  // stored, but no entry is registered
  st.release_pointer = json{{"version", "c591-9"}, {"totalSize", 10}, {"packedSize", 4}};
  st.running_games = {{"#7", 7}, {"bob", 9}, {"alice", 8}};
  st.running = true;
  st.channel = "pts";
  st.game_accounts = {"bob", "alice"};
  st.client_version = "c591-8";
  release::Localization table;
  table.default_ = "ru";
  // The numbers beside the languages do not affect the list sent to the page: only the keys appear
  // there, sorted as en, ru.
  table.languages = {{"ru", 8}, {"en", 1}};
  st.game_language_table = table;
  Host host = make_host(std::move(st));
  host.pts_available = true;
  host.config.authenticatedDownloads = true;

  Sent sent;
  record_tray(host, sent);
  emit_state_snapshot(host, platform::App(), SnapshotDesk(sent, true));
  // The window question comes first since it must be asked without the state lock, and the tray is
  // refreshed before the page hears of the new state.
  EXPECT_EQ(sent.order, (std::vector<std::string>{"window", "tray", "state"}));
  const json& s = sent.state;
  EXPECT_EQ(s["settings"]["startWithWindows"], false);
  EXPECT_EQ(s["windowMaximized"], true);
  EXPECT_EQ(s["latestVersion"], "c591-9");
  EXPECT_EQ(s["downloadSize"], nullptr);  // a known client version is an existing client
  EXPECT_EQ(s["gameFound"], true);
  EXPECT_EQ(s["existingClient"], true);
  EXPECT_EQ(s["clientVersion"], "c591-8");
  EXPECT_EQ(s["runningAccounts"], json({"alice", "bob"}));
  EXPECT_EQ(s["mode"], "pts");
  EXPECT_EQ(s["gameLanguages"], json({"en", "ru"}));
  EXPECT_EQ(s["clientAccess"], "login");  // signed out: the profile is {}
  EXPECT_EQ(s["modes"]["pts"], true);
  EXPECT_EQ(s["ptsAccessDenied"], false);

  // Registered for the running program: reported true whatever is stored.
  ASSERT_TRUE(session::set_autostart(true, context::current_process_inputs().program_path));
  // The stored value is now the opposite of the registration, so the true expected next can come
  // only from the entry made for this program.
  host.state->with([](context::LauncherState& state) { state.settings.startWithWindows = false; });
  emit_state_snapshot(host, platform::App(), SnapshotDesk(sent));
  EXPECT_EQ(sent.state["settings"]["startWithWindows"], true);
  // Registered for another program, or the program's path unknown: false.
  EXPECT_FALSE(gather_snapshot_facts(host, false, program).settings.startWithWindows);
  EXPECT_FALSE(gather_snapshot_facts(host, false, "").settings.startWithWindows);
}

// In demo mode the stored autostart flag is reported as it stands: no entry is registered, yet
// true is expected, where the normal run above gave false. Updates count as configured with the
// release address cleared, and pts is offered although the host never enables it.
TEST_F(SnapshotSend, DemonstrationMode) {
  context::LauncherState st;
  st.settings = default_settings();
  st.settings.startWithWindows = true;
  Host host = make_host(std::move(st), true);
  host.config.releaseUrl.clear();
  Sent sent;
  record_tray(host, sent);
  emit_state_snapshot(host, platform::App(), SnapshotDesk(sent));
  EXPECT_EQ(sent.order, (std::vector<std::string>{"window", "tray", "state"}));
  EXPECT_EQ(sent.state["settings"]["startWithWindows"], true);
  EXPECT_EQ(sent.state["updateConfigured"], true);
  EXPECT_EQ(sent.state["modes"]["pts"], true);
  EXPECT_EQ(sent.state["firstRun"], true);
  EXPECT_EQ(sent.state["gameFound"], false);
}

TEST_F(SnapshotSend, FilesOfTheGameFolderWhenTheVersionIsUnknown) {
  tmp.write("client/system/l2.exe", "MZ");
  context::LauncherState st;
  st.settings = default_settings();
  st.settings.gameFolder = (tmp / "client").string();
  // There is no version in the pointer and none for the client, which forces the look at the
  // files. packedSize is kept so the download size can show up once the client is gone.
  st.release_pointer = json{{"packedSize", 4}};
  Host host = make_host(std::move(st));
  Sent sent;
  record_tray(host, sent);
  emit_state_snapshot(host, platform::App(), SnapshotDesk(sent));
  EXPECT_EQ(sent.state["gameFound"], true);
  EXPECT_EQ(sent.state["existingClient"], true);
  EXPECT_EQ(sent.state["clientVersion"], nullptr);

  // Moves the same host to a folder that was never created. The second snapshot must look at the
  // disk again; an answer remembered from the first would still say found.
  host.state->with([&](context::LauncherState& state) { state.settings.gameFolder = (tmp / "empty").string(); });
  emit_state_snapshot(host, platform::App(), SnapshotDesk(sent));
  EXPECT_EQ(sent.state["gameFound"], false);
  EXPECT_EQ(sent.state["existingClient"], false);
  // With no existing client the packed size is due, so 4 from the release pointer appears.
  EXPECT_EQ(sent.state["downloadSize"], 4);
}

// The snapshot reaches the tray, which belongs to the desktop run above the session, through the
// session hooks of the run, with this context.
TEST_F(SnapshotSend, TheTrayIsRefreshedThroughTheSessionEntryPoints) {
  context::LauncherState st;
  st.settings = default_settings();
  Host host = make_host(std::move(st), true);
  Sent sent;
  const SnapshotDesk desk(sent);

  // The stock test hooks have a tray refresh that does nothing, so the first snapshot leaves no
  // "tray" entry.
  ASSERT_TRUE(install_session_hooks(*host.services, test::test_session_hooks()));
  emit_state_snapshot(host, platform::App(), desk);
  EXPECT_EQ(sent.order, (std::vector<std::string>{"window", "state"}));

  // Addresses of the state lock are collected because they identify the context. Matching
  // host.state shows that the hook works on the very state of this run, even if the Host around it
  // were a copy.
  std::vector<const context::StateLock*> refreshed;
  test::hooks_of(host).on.refresh_tray = [&refreshed](const platform::App&, const Host& h) {
    refreshed.push_back(h.state.get());
  };
  emit_state_snapshot(host, platform::App(), desk);
  EXPECT_EQ(refreshed, (std::vector<const context::StateLock*>{host.state.get()}));
  // Two snapshots with two entries each, window and state; the new hook writes to its own list.
  EXPECT_EQ(sent.order.size(), 4u);
}

// Four threads bump a counter in the state and emit after each bump. Gathering and sending must
// form one ordered step: if a thread gathered 5, paused, and another sent 6 first, the page would
// end on stale data and the list would not be sorted.
TEST_F(SnapshotSend, ConcurrentSnapshotsReachThePageInTheOrderTheyWereGathered) {
  context::LauncherState st;
  st.settings = default_settings();
  // The version is a number here so that it can serve as the counter. It travels unchanged into
  // latestVersion, where the desk reads it back as an int.
  st.release_pointer = json{{"version", 0}};
  Host host = make_host(std::move(st), true);

  std::mutex mu;
  std::vector<int> sent_versions;
  // The window question outside the lock, the tray taking it again, and the versions sent.
  struct VersionDesk final : context::DeskParts {
    VersionDesk(std::mutex& mu, std::vector<int>& sent) : mu(mu), sent(sent) {}
    bool window_maximized() const override {
      expect_state_lock_free("Window::is_maximized");
      return false;
    }
    void send(std::string_view type, json data) const override {
      if (type != "state") return;
      // One desk serves all four threads, so the vector needs its own guard. This mutex prevents a
      // data race but does nothing for the order, which is what the test measures.
      std::lock_guard lock(mu);
      sent.push_back(data["latestVersion"].get<int>());
    }
    std::mutex& mu;
    std::vector<int>& sent;
  };
  const VersionDesk desk(mu, sent_versions);
  ASSERT_TRUE(install_session_hooks(*host.services, test::test_session_hooks()));
  test::hooks_of(host).on.refresh_tray = [](const platform::App&, const Host& h) {
    // Takes the state lock in the middle of an emit, so the snapshot must have released it by then
    // even while it keeps its place in the order.
    h.state->with([](context::LauncherState&) {});
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // Reading and writing the counter happen in one locked call, so no increment is lost and 4
        // threads times 200 rounds end at exactly 800.
        host.state->with([](context::LauncherState& s) {
          s.release_pointer = json{{"version", (*s.release_pointer)["version"].get<int>() + 1}};
        });
        emit_state_snapshot(host, platform::App(), desk);
      }
    });
  // After the joins nobody else touches sent_versions, so it is read below without the mutex.
  for (auto& t : threads) t.join();
  ASSERT_EQ(sent_versions.size(), 800u);
  // Equal neighbours are allowed: two threads may both bump the counter before either gathers, and
  // then both send the higher number.
  EXPECT_TRUE(std::is_sorted(sent_versions.begin(), sent_versions.end()));
  // The thread that made the last bump emits afterwards and so gathers 800; in a sorted list that
  // value has to be last.
  EXPECT_EQ(sent_versions.back(), 800);
}

}  // namespace
}  // namespace tarnell::session
