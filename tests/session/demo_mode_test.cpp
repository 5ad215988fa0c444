// The demonstration twin driven through the dispatch entry: the answers from fixed data, the
// simulated check and download with pause, cancel and reset, the refusals and the notice texts.

#include "session/demo_mode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "common/desk_override.hpp"
#include "common/temp_dir.hpp"
#include "context/demo_data.hpp"
#include "core/folders.hpp"
#include "session/context.hpp"
#include "session/dispatch.hpp"
#include "session/page_desk_helpers.hpp"
#include "session/router.hpp"

namespace tarnell::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::RecordingDesk;
using test::TempDir;

// The notice the demonstration sends while the interface language is "en", which the fixture sets
// before each test.
const json kEnglishNotice = {{"message", "Native demo: real accounts, game files and servers are not changed."},
                             {"level", "info"}};
// This text stays Russian although the fixture runs in English: the refusal does not follow the
// interface language as the demonstration's own notice does.
const json kBusyNotice = {{"message", "Другая операция уже выполняется"}, {"level", "bad"}};

// The parameters are taken by value because a coroutine keeps them in its own frame. A started run
// can outlive the call that launched it, and references would then dangle. The status is dropped,
// so tests using this path judge a command by its recorded messages and the state.
Task<void> drive(Host host, PageDesk desk, json message) {
  (void)co_await dispatch_command(platform::App{}, std::move(host), std::move(desk), std::move(message));
}

// Drives commands against a real host state and data folder, while a recorder takes the place of
// the page. Tests use run() when the command should be finished before they look, and start() when
// they need to act during a simulation.
class DemoMode : public ::testing::Test {
 protected:
  TempDir tmp;
  RecordingDesk recorder;
  Host host = test::desk_test_host(tmp / "data", true);
  // Declared last and so destroyed first, before the host, the recorder and the folder that its
  // tasks use. Keep it below them.
  Runtime runtime{4, 1};

  void SetUp() override {
    host.state->with([](LauncherState& s) { s.settings.language = "en"; });
    // Short waits keep a full simulation of 101 steps quick. Tests that must step in half-way
    // raise them before starting a command.
    host.services->demo_step_wait = 1ms;
    host.services->demo_play_time = 50ms;
    // Commands get this desk through the host's hook. It passes messages to the recorder but
    // replaces the state snapshot with four flags, so a test can compare a whole snapshot without
    // listing the settings.
    test::hooks_of(host).on.page_desk = [this](const platform::App&) {
      // A snapshot is recorded with the flags it would show.
      test::DeskOverrides flags_seen;
      flags_seen.emit_state = [this](const Host& h) {
        // The flags are copied out under the state lock, which is released before the recorder's
        // lock is taken. The two are not held together here, so this code sets no locking order
        // between them.
        json flags = h.state->with([](LauncherState& s) {
          return json{{"busy", s.busy}, {"paused", s.paused}, {"verified", s.verified}, {"running", s.running}};
        });
        std::lock_guard lock(recorder.mu);
        recorder.messages.emplace_back("state", std::move(flags));
      };
      return test::override_desk(recorder.desk(), std::move(flags_seen));
    };
  }

  // Blocks until the command has finished, simulation included, so the messages can be read
  // straight afterwards. start() returns at once, and its caller has to wait with eventually().
  void run(json message) { runtime.block_on(drive(host, recorder.desk(), std::move(message))); }
  void start(json message) { runtime.spawn(drive(host, recorder.desk(), std::move(message))); }

  // Returns a copy made under the lock, because a running simulation may append while the test
  // reads. Two calls in a row can therefore differ in length.
  std::vector<std::pair<std::string, json>> messages() {
    std::lock_guard lock(recorder.mu);
    return recorder.messages;
  }
  std::vector<json> all(std::string_view type) {
    std::vector<json> out;
    for (auto& [t, data] : messages())
      if (t == type) out.push_back(data);
    return out;
  }
  void clear() {
    std::lock_guard lock(recorder.mu);
    recorder.messages.clear();
  }
  // Waits (bounded) until `done` holds.
  template <class F>
  bool eventually(F done) {
    // Sleeps for at most 3000 times 5 ms, about 15 seconds. The condition is tried once more after
    // the last sleep, so a change during that sleep still counts.
    for (int i = 0; i < 3000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return done();
  }
  bool busy() {
    return host.state->with([](LauncherState& s) { return s.busy; });
  }
  bool running() {
    return host.state->with([](LauncherState& s) { return s.running; });
  }
  // Reads the file from disk and not the running state, so it shows what was really saved. A
  // missing or empty file makes the parse throw, which fails the test.
  json saved_settings() {
    std::ifstream in(host.data_folder / "settings.json");
    return json::parse(in);
  }
};

TEST_F(DemoMode, SignInAndOutAnswerFromTheFixedData) {
  run({{"command", "login"}});
  // The exact order is part of the check: the account and the state reach the page before it is
  // told that the login has finished.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"notice", "account", "state", "loginFinished"}));
  EXPECT_EQ(*recorder.last("account"), (json{{"email", "demo@example.com"}, {"id", 0}}));
  EXPECT_EQ(*recorder.last("loginFinished"), json::object());
  host.state->with([](LauncherState& s) {
    EXPECT_EQ(s.game_accounts, (std::vector<std::string>{"demoplayer", "demoguest"}));
    EXPECT_EQ(s.settings.gameAccount, "demoplayer");
    EXPECT_EQ(s.delegated_accounts, (json{{"demoguest", "Demo Character"}}));
  });
  // The selection lives only in the running state.
  EXPECT_FALSE(fs::exists(host.data_folder / "settings.json"));

  clear();
  run({{"command", "logout"}});
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"account", "state"}));
  EXPECT_EQ(*recorder.last("account"), json::object());
  host.state->with([](LauncherState& s) {
    EXPECT_TRUE(s.game_accounts.empty());
    // Signing out also clears the selected game account; otherwise the selection would name an
    // account that is no longer in the list.
    EXPECT_EQ(s.settings.gameAccount, "");
    EXPECT_EQ(s.account_profile, json::object());
    EXPECT_EQ(s.delegated_accounts, json::object());
  });

  clear();
  run({{"command", "cancelLogin"}});
  run({{"command", "refreshGameAccounts"}});
  // Both commands are recorded without a clear between them, so this is their joint answer.
  // Neither sends the demonstration notice.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"loginFinished", "state", "gameAccountsRefreshFinished"}));
  EXPECT_FALSE(fs::exists(host.data_folder / "settings.json"));
}

TEST_F(DemoMode, NoticeFollowsTheInterfaceLanguage) {
  // The language is matched exactly. "uk" and "ru" have their own texts, while "es", an empty
  // string and the upper-case "UK" get the English one.
  const std::pair<const char*, const char*> cases[] = {
      {"uk", "Демонстрація Native: справжні акаунти, клієнт і сервер не змінюються."},
      {"ru", "Демонстрация Native: настоящие аккаунты, клиент и сервер не изменяются."},
      {"en", "Native demo: real accounts, game files and servers are not changed."},
      {"es", "Native demo: real accounts, game files and servers are not changed."},
      {"", "Native demo: real accounts, game files and servers are not changed."},
      {"UK", "Native demo: real accounts, game files and servers are not changed."},
  };
  for (auto [language, text] : cases) {
    SCOPED_TRACE(language);
    host.state->with([&](LauncherState& s) { s.settings.language = language; });
    clear();
    run({{"command", "sendDiagnostic"}});
    EXPECT_EQ(messages(),
              (std::vector<std::pair<std::string, json>>{{"notice", {{"message", text}, {"level", "info"}}}}));
  }
}

TEST_F(DemoMode, UnknownOrMissingNamesAreRefusedAsInTheLiveLauncher) {
  // One table serves both modes: a name outside it is the router's refusal, with no notice.
  for (json command : {json{{"command", "somethingElse"}}, json{{"command", 7}}, json::object(), json(nullptr)}) {
    clear();
    // Calls run_command directly and not through drive(), which would discard the status that
    // carries the refusal.
    Status st = runtime.block_on(run_command(platform::App{}, host, recorder.desk(), command));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, unknown_command_error(page_command_name(command)).message);
    EXPECT_TRUE(messages().empty());
  }
}

TEST_F(DemoMode, GameAccountLoginsAreCheckedAndNeverDoubled) {
  // The edges of the accepted length are covered from both sides: 4 and 16 characters pass, 3 and
  // 17 do not. The Cyrillic login has five letters, or ten bytes in UTF-8, so it is refused for
  // its characters and not for its length. A number and null are refused like a bad string.
  const std::pair<json, bool> cases[] = {
      {"abc12", true},  {"a1b2", true},   {std::string(16, 'z'), true},
      {"Abc12", false}, {"abc", false},   {std::string(17, 'a'), false},
      {"abc-1", false}, {"абвгд", false}, {7, false},
      {nullptr, false},
  };
  for (const auto& [login, ok] : cases) {
    SCOPED_TRACE(login.dump());
    clear();
    run({{"command", "createGameAccount"}, {"login", login}});
    if (ok) {
      EXPECT_EQ(recorder.types(), (std::vector<std::string>{"notice", "state", "gameAccountCreated"}));
      EXPECT_EQ(*recorder.last("gameAccountCreated"), (json{{"login", login}}));
      EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.gameAccount; }), login.get<std::string>());
    } else {
      // A refusal sends no state message, in contrast to the accepted case, where the new login
      // also becomes the selected account.
      EXPECT_EQ(recorder.types(), (std::vector<std::string>{"notice", "gameAccountCreateError"}));
      EXPECT_EQ(*recorder.last("gameAccountCreateError"), (json{{"key", "error.invalidGameAccount"}}));
    }
  }
  run({{"command", "createGameAccount"}});  // no login at all
  EXPECT_EQ(*recorder.last("gameAccountCreateError"), (json{{"key", "error.invalidGameAccount"}}));

  run({{"command", "login"}});
  // The login before this has already put demoguest in the list. Creating it again must select it
  // without adding a second entry. The list also shows that signing in replaced the accounts
  // created in the loop above.
  run({{"command", "createGameAccount"}, {"login", "demoguest"}});
  host.state->with([](LauncherState& s) {
    EXPECT_EQ(s.game_accounts, (std::vector<std::string>{"demoplayer", "demoguest"}));
    EXPECT_EQ(s.settings.gameAccount, "demoguest");
  });
  EXPECT_FALSE(fs::exists(host.data_folder / "settings.json"));
}

// The stream view walks through pairing and streaming as the player's presses take it: each
// command's answer, and every refresh after it, shows the walk so far.
TEST_F(DemoMode, StreamCommandsWalkThroughPairingAndStreaming) {
  const json window = json::parse(R"([{"pid":4242,"title":"Lineage II","account":"demoplayer","ready":true}])");
  const json phone = json::parse(R"({"id":"demo-device","name":"Demo phone","verified":true})");
  const json invitation = {{"code", "123456"}, {"expiresAt", "2099-01-01T00:00:00Z"}};
  // A phone that waits is the paired phone's record plus a confirmation, whose value equals the
  // invitation code.
  json waiting = phone;
  waiting["confirmation"] = "123456";
  // The flags give the view expected after the command. The rows form one walk on the same host,
  // so each depends on those before it, and a row moved or removed changes what the later ones
  // should show. Rejecting a phone keeps the invitation, while approving it uses the invitation
  // up.
  struct Step {
    const char* command;
    bool invited, pending, paired, streaming;
  };
  // clang-format off
  const Step steps[] = {
      // command          code   waits  paired streams
      {"streamRefresh",   false, false, false, false},
      {"streamEnable",    false, false, false, false},  // no paired phone: nothing to stream to
      {"streamApprove",   false, false, false, false},  // no phone waits
      {"streamPair",      true,  true,  false, false},
      {"streamReject",    true,  false, false, false},
      {"streamPair",      true,  true,  false, false},
      {"streamApprove",   false, false, true,  false},
      {"streamRefresh",   false, false, true,  false},
      {"streamEnable",    false, false, true,  true},
      {"streamRefresh",   false, false, true,  true},
      {"streamDisable",   false, false, true,  false},
      {"streamEnable",    false, false, true,  true},
      {"streamRevoke",    false, false, false, false},  // the phone gone, streaming ends with it
  };
  // clang-format on
  for (const Step& step : steps) {
    SCOPED_TRACE(step.command);
    clear();
    run({{"command", step.command}});
    // A refresh answers with the view alone; the other commands in the table send the notice
    // first, even when they change nothing.
    const bool refresh = std::string_view(step.command) == "streamRefresh";
    const std::vector<std::string> types =
        refresh ? std::vector<std::string>{"streamState"} : std::vector<std::string>{"notice", "streamState"};
    EXPECT_EQ(recorder.types(), types);
    // The whole object is compared, so the invitation, the active pid and the runtime must be
    // absent when their flags are off, not just empty. The window and gameRunning are fixed and do
    // not depend on a game started with play.
    json want = {{"configured", true},
                 {"gameRunning", true},
                 {"mediaAvailable", true},
                 {"mediaReady", step.streaming},
                 {"windows", window},
                 {"pending", step.pending ? json::array({waiting}) : json::array()},
                 {"devices", step.paired ? json::array({phone}) : json::array()}};
    if (step.invited) want["invitation"] = invitation;
    if (step.streaming) {
      want["activePid"] = 4242;
      want["runtime"] = {{"session", {{"deviceName", "Demo phone"}, {"status", "streaming"}}}};
    }
    EXPECT_EQ(*recorder.last("streamState"), want);
  }
  // The running state is not touched; the reset starts the walk again.
  host.state->with([](LauncherState& s) { EXPECT_TRUE(s.running_games.empty()); });
  // A phone is paired first so that the empty device list after the reset means something.
  run({{"command", "streamPair"}});
  run({{"command", "streamApprove"}});
  run({{"command", "previewReset"}});
  EXPECT_EQ(recorder.last("streamState")->value("devices", json()), json::array());
  clear();
  // The first check read the view sent by the reset itself. A fresh request shows that the stored
  // walk was cleared too.
  run({{"command", "streamRefresh"}});
  EXPECT_EQ(recorder.last("streamState")->value("devices", json()), json::array());
}

TEST_F(DemoMode, AFinishedSimulationSendsAllStepsAndSavesItsSettings) {
  run({{"command", "update"}});
  auto msgs = messages();
  // That makes 105 messages. Percent 0 and percent 100 are both sent, which is why there are 101
  // steps and not 100.
  ASSERT_EQ(msgs.size(), 2u + 101u + 2u);  // notice, state, the steps, state, notice
  EXPECT_EQ(msgs[0], (std::pair<std::string, json>{"notice", kEnglishNotice}));
  EXPECT_EQ(msgs[1].first, "state");
  EXPECT_EQ(msgs[1].second["busy"], true);
  std::vector<json> progress = all("progress");
  ASSERT_EQ(progress.size(), 101u);
  for (int i = 0; i <= 100; ++i) {
    EXPECT_EQ(progress[i]["percent"], i);
    EXPECT_EQ(progress[i]["phase"], "download");
  }
  EXPECT_EQ(progress[0], json::parse(R"({"phase":"download","done":0,"total":2400000000,"percent":0,
      "speed":200000000,"eta":12.0,"file":"system-tarnell/demo-file.dat","filesDone":0,"filesTotal":100,
      "fileDone":0,"fileTotal":24000000,"filePercent":0,"elapsedSeconds":0.0,"transferId":"native-demo",
      "networkBytes":0,"diskBytes":0})"));
  // The file counter starts again every ten steps. Step 57 leaves 7, so 7 times 2,400,000 gives
  // 16,800,000 of 24,000,000 bytes, or 70 percent.
  EXPECT_EQ(progress[57]["fileDone"], 7 * 2'400'000);
  EXPECT_EQ(progress[57]["filePercent"], 70);
  // The product is 2,280,000,000, more than a 32-bit signed int can hold, so the unsigned long
  // long factor is needed.
  EXPECT_EQ(progress[57]["diskBytes"], 57ull * 40'000'000);
  // A step stands for 0.12 simulated seconds, whatever the real wait is. With 43 steps left this
  // gives 5.16 seconds, and the full run gives the 12 seconds seen at step 0.
  EXPECT_NEAR(progress[57]["eta"].get<double>(), 43 * 0.12, 1e-9);
  const json& last = progress.back();
  EXPECT_EQ(last["done"], last["total"]);
  // Step 100 is a multiple of ten, so the file percentage is back at 0 although the overall
  // transfer is complete.
  EXPECT_EQ(last["filePercent"], 0);
  EXPECT_NEAR(last["eta"].get<double>(), 0, 1e-9);
  EXPECT_NEAR(last["elapsedSeconds"].get<double>(), 12, 1e-9);
  EXPECT_FALSE(last.contains("waitingForNetwork") || last.contains("downloadDone") || last.contains("downloadTotal"));
  EXPECT_EQ(msgs[msgs.size() - 2].second,
            (json{{"busy", false}, {"paused", false}, {"verified", true}, {"running", false}}));
  EXPECT_EQ(msgs.back(), (std::pair<std::string, json>{"notice", kEnglishNotice}));

  host.state->with([](LauncherState& s) { EXPECT_EQ(s.client_version, std::optional<std::string>("c591-demo")); });
  json saved = saved_settings();
  EXPECT_EQ(saved["setupDismissed"], true);
  // No folder had been chosen before the run, so the default one is filled in and saved. The check
  // further down starts with a chosen folder and must leave it alone.
  EXPECT_EQ(saved["gameFolder"], core::default_game_folder().string());

  // A check runs the same way in its own phase and keeps a chosen folder.
  host.state->with([](LauncherState& s) { s.settings.gameFolder = "/srv/games/tarnell"; });
  clear();
  run({{"command", "verify"}});
  progress = all("progress");
  ASSERT_EQ(progress.size(), 101u);
  EXPECT_EQ(progress.front()["phase"], "check");
  EXPECT_EQ(saved_settings()["gameFolder"], "/srv/games/tarnell");
  clear();
  run({{"command", "setupInstall"}, {"folder", "/ignored"}, {"shortcut", true}});
  EXPECT_EQ(all("progress").size(), 101u);
  EXPECT_EQ(all("progress").front()["phase"], "download");
}

TEST_F(DemoMode, PauseHalfWayStopsTheStepsAndTheNextRunStartsAtZero) {
  // At 20 ms a step the run lasts about two seconds, which leaves time for the pause to arrive
  // before the last step.
  host.services->demo_step_wait = 20ms;
  start({{"command", "verify"}});
  ASSERT_TRUE(eventually([&] { return all("progress").size() >= 10; }));
  run({{"command", "pause"}});
  // Counted after the pause command has returned, so the limit below measures what was still sent
  // once the stop had been requested.
  const std::size_t at_pause = all("progress").size();
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  auto msgs = messages();
  EXPECT_LE(all("progress").size(), at_pause + 1);  // at most the step already past the check
  EXPECT_LT(all("progress").size(), 101u);
  EXPECT_EQ(msgs.back(), (std::pair<std::string, json>{
                             "state", {{"busy", false}, {"paused", true}, {"verified", false}, {"running", false}}}));

  host.services->demo_step_wait = 1ms;
  clear();
  run({{"command", "update"}});
  auto progress = all("progress");
  // A full set of steps shows two things: the earlier pause no longer stops the run, and the new
  // run does not resume from where the old one ended.
  ASSERT_EQ(progress.size(), 101u);
  EXPECT_EQ(progress.front()["percent"], 0);
  host.state->with([](LauncherState& s) {
    EXPECT_FALSE(s.paused);
    EXPECT_TRUE(s.verified);
  });
}

TEST_F(DemoMode, CancelStopsLikePauseAndAnIdlePauseIsForgotten) {
  // With nothing running, both commands are silent. The pause still raises the stop flag, as the
  // last test of the file shows, so the next start has to clear it or the update would end early.
  run({{"command", "cancel"}});
  run({{"command", "pause"}});
  EXPECT_TRUE(messages().empty());
  run({{"command", "update"}});
  EXPECT_EQ(all("progress").size(), 101u);

  host.services->demo_step_wait = 20ms;
  clear();
  start({{"command", "update"}});
  ASSERT_TRUE(eventually([&] { return all("progress").size() >= 3; }));
  run({{"command", "cancel"}});
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  EXPECT_LT(all("progress").size(), 101u);
  // Cancel leaves the same paused flag as pause does; the state does not tell the two apart.
  host.state->with([](LauncherState& s) { EXPECT_TRUE(s.paused); });
}

TEST_F(DemoMode, OneOperationAtATime) {
  host.services->demo_step_wait = 20ms;
  start({{"command", "update"}});
  ASSERT_TRUE(eventually([&] { return all("progress").size() >= 2; }));
  // The three simulations and play are all refused while an update runs, so the busy flag covers
  // starting a game as well.
  for (const char* second : {"update", "verify", "setupInstall", "play"}) {
    SCOPED_TRACE(second);
    clear();
    run({{"command", second}});
    // The running simulation's progress may come after the refusal, which is the last notice
    // (play tells the demonstration's own notice first).
    std::vector<json> notices = all("notice");
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back(), kBusyNotice);
  }
  // The refused play must not have marked a game as running.
  EXPECT_FALSE(running());
  run({{"command", "pause"}});
  ASSERT_TRUE(eventually([&] { return !busy(); }));

  // While a game runs no simulation starts; a second game may.
  host.services->demo_play_time = 300ms;
  start({{"command", "play"}});
  ASSERT_TRUE(eventually([&] { return running(); }));
  clear();
  run({{"command", "update"}});
  ASSERT_FALSE(all("notice").empty());
  EXPECT_EQ(all("notice").back(), kBusyNotice);
  EXPECT_FALSE(busy());
  host.services->demo_play_time = 2s;
  clear();
  start({{"command", "play"}});
  ASSERT_TRUE(eventually([&] { return all("state").size() >= 1; }));
  // The first game ends first and clears the flag while the second is still "running".
  ASSERT_TRUE(eventually([&] { return !running(); }));
  std::vector<json> states = all("state");
  // One snapshot comes from the start of the second game and one from the end of the first. The
  // running flag is a single value and not a count, so the first end clears it. The third snapshot
  // awaited below comes when the second game ends.
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0]["running"], true);
  EXPECT_EQ(states[1]["running"], false);
  EXPECT_TRUE(eventually([&] { return all("state").size() == 3; }));
}

TEST_F(DemoMode, ResetReturnsToTheStartAndStopsASimulation) {
  run({{"command", "login"}});
  // Changes a setting and plants a running game by hand, so that the reset has something to undo.
  // The update that follows adds a client version and the verified flag.
  host.state->with([](LauncherState& s) {
    s.settings.theme = "dark";
    s.running_games["demoplayer"] = 1;
  });
  run({{"command", "update"}});
  clear();
  run({{"command", "previewReset"}});
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "account", "streamState"}));
  EXPECT_EQ(*recorder.last("account"), json::object());
  host.state->with([](LauncherState& s) {
    EXPECT_EQ(s.settings.theme, core::default_settings().theme);
    // The language returns to the default as well, so the "en" chosen by the fixture no longer
    // holds after a reset.
    EXPECT_EQ(s.settings.language, core::default_settings().language);
    EXPECT_EQ(s.account_profile, json::object());
    EXPECT_TRUE(s.game_accounts.empty());
    EXPECT_FALSE(s.client_version);
    EXPECT_FALSE(s.verified);
    EXPECT_TRUE(s.running_games.empty());
  });
  EXPECT_EQ(saved_settings()["theme"], core::default_settings().theme);
  // The finished update had saved this as true, so the reset must write the file again and not
  // just change the running state.
  EXPECT_EQ(saved_settings()["setupDismissed"], false);

  host.services->demo_step_wait = 20ms;
  start({{"command", "update"}});
  ASSERT_TRUE(eventually([&] { return all("progress").size() >= 3; }));
  // The reset is sent in the middle of a run. It must also stop the simulation, or later steps
  // would reach a page that has just been set back to the start.
  run({{"command", "previewReset"}});
  ASSERT_TRUE(eventually([&] { return !busy(); }));
  EXPECT_LT(all("progress").size(), 101u);
}

TEST_F(DemoMode, AnUnwritableSettingsFileEndsTheStartAndClearsBusy) {
  // The settings file's place is taken by a folder, so the write fails even for root.
  fs::create_directories(host.data_folder / "settings.json" / "x");
  run({{"command", "update"}});
  auto msgs = messages();
  // Two notices and nothing else: the failed save ends the command before a busy snapshot or a
  // first step is sent. The busy flag must be down again, or later operations would be refused.
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].first, "notice");
  EXPECT_EQ(msgs[1].first, "notice");
  EXPECT_EQ(msgs[1].second["level"], "bad");
  EXPECT_FALSE(busy());
  EXPECT_TRUE(all("progress").empty());
  clear();
  run({{"command", "previewReset"}});
  // The reset needs the same file. When the write fails, it sends a notice in place of its usual
  // state, account and stream view.
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"notice"}));
}

TEST(DemoPreview, TheContentDocumentSpeaksEveryPageLanguageWhole) {
  json doc = json::parse(context::demo::preview_content_document());
  EXPECT_EQ(doc["siteUrl"], "tarnell://app/");
  ASSERT_EQ(doc["payload"]["settings"]["servers"].size(), 1u);
  auto& server = doc["payload"]["settings"]["servers"][0];
  EXPECT_EQ(server["name"], "Tarnell");
  EXPECT_EQ(server["rates"], "x3");
  EXPECT_EQ(server["openingLabels"]["uk"], "Початок листопада 2026");
  auto& news = doc["payload"]["news"];
  ASSERT_EQ(news.size(), 3u);
  EXPECT_EQ(news[0]["id"], "world");
  EXPECT_EQ(news[1]["id"], "rates");
  EXPECT_EQ(news[2]["id"], "update");
  EXPECT_EQ(news[2]["category"], "update");
  for (auto& n : news) {
    EXPECT_EQ(n["image"], "assets/news-city.jpg");
    EXPECT_EQ(n["bodyCount"], 1);
  }
  // Every item speaks each of the page's three languages whole: no card falls back to another
  // language or goes without its date.
  auto& loc = doc["payload"]["locales"];
  for (const char* language : {"ru", "uk", "en"}) {
    SCOPED_TRACE(language);
    // Three news items with four texts each make 12. An extra or leftover key would break the
    // count even if the items themselves were complete.
    EXPECT_EQ(loc[language]["messages"].size(), 12u);
    for (auto& n : news)
      for (const char* part : {"title", "date", "excerpt", "body1"}) {
        const std::string key = "news." + n["id"].get<std::string>() + "." + part;
        // The empty default makes a missing key fail in the same way as a blank text, and the
        // message names the key.
        EXPECT_TRUE(loc[language]["messages"].value(key, "") != "") << key;
      }
  }
  EXPECT_EQ(loc["ru"]["messages"]["news.rates.title"], "Мир Lineage 2 Tarnell");
  EXPECT_EQ(loc["uk"]["messages"]["news.update.date"], "6 жовтня 2026");
}

// Runs without the fixture, so no hook swaps the desk for a recorder and there are no messages to
// read. The effects are checked through the stop flag and the state, which the host holds by
// shared pointer, so the copy given to the command changes the same objects.
TEST(DemoModeStart, TheDemonstrationHandlerRunsWithTheRunsOwnOutlet) {
  TempDir tmp;
  Host host = test::desk_test_host(tmp / "data", true);
  // The plain outlet's sender drops messages without a window; the command's effect still shows.
  Status st = test::run_task(run_command(platform::App{}, host, PageDesk{}, json{{"command", "pause"}}));
  EXPECT_TRUE(st);
  EXPECT_TRUE(host.demo_stop->load());
  // The stop flag is still raised from the pause, and signing in works regardless.
  st = test::run_task(run_command(platform::App{}, host, PageDesk{}, json{{"command", "login"}}));
  EXPECT_TRUE(st);
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.account_profile; }),
            (json{{"email", "demo@example.com"}, {"id", 0}}));
}

}  // namespace
}  // namespace tarnell::session
