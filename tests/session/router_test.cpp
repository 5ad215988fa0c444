// The page command router: names, refusals with their exact texts, the commands it runs itself
// with their messages and stored settings, and the hand-over of the others to the handler of the
// current mode.

#include "session/router.hpp"
#include "session/router_commands.hpp"
#include "webhost/launcher_update_step.hpp"

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <gtest/gtest.h>

#include <fstream>

#include "common/temp_dir.hpp"
#include "core/paths.hpp"
#include "session/context.hpp"
#include "session/page_desk_helpers.hpp"
#include "doubles/http_double.hpp"

namespace tarnell::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordingDesk;
using test::run_task;
using test::TempDir;

// Reads the bytes as stored, with no newline translation. A file that cannot be opened gives an
// empty string, so a missing mode.txt or settings.json shows up as a failed comparison or search
// instead of an exception.
std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs commands through run_page_command against a host whose data folder lies in a temporary
// directory, while one recorder collects messages, window actions, opened links and restarts. The
// order of the members matters: host is built from tmp, so tmp has to be declared before it.
class Router : public ::testing::Test {
 protected:
  TempDir tmp;
  RecordingDesk recorder;
  Host host = test::desk_test_host(tmp / "data");

  // The commands handed on send their page messages through the run's outlet: the same recorder.
  void SetUp() override {
    // The hook builds its desk from the fixture's own recorder, so messages sent directly by the
    // router and those sent by a handler land in one list in the order they were sent. Without it
    // the checks on forwarded commands would have nothing to look at.
    test::hooks_of(host).on.page_desk = [this](const platform::App&) { return recorder.desk(); };
    host.services->demo_step_wait = std::chrono::milliseconds(1);
  }
  // Drives the command's task to its end before returning, so a test can look at the recorder, the
  // state and the files on the very next line.
  Status run(json message) { return run_task(run_page_command(host, platform::App{}, recorder.desk(), message)); }
  // Turns the outcome into one comparable text. Success becomes "<success>", so a command that
  // wrongly succeeds fails an equality check with a readable value, while a check with EXPECT_NE
  // also passes when the command succeeds.
  std::string error_of(json message) {
    Status st = run(std::move(message));
    return st ? std::string("<success>") : st.error().message;
  }
  // Writes both flags in one access to the state. Leaving out the second argument clears running,
  // so set_busy(false) makes the host fully idle and set_busy(false, true) stands for a running
  // game without an operation.
  void set_busy(bool busy, bool running = false) {
    host.state->with([&](LauncherState& s) {
      s.busy = busy;
      s.running = running;
    });
  }
};

TEST_F(Router, UnknownNamesAreRefusedWithTheNameAsReceived) {
  // A message that is no object, or whose command is missing or no string, is treated as having an
  // empty name, hence the empty quotes. Names are matched exactly: another case, a trailing space
  // or extra letters make an unknown name, and the refusal repeats it unchanged.
  const std::pair<json, std::string> cases[] = {
      {json::object(), "Неизвестная команда «»"},
      {json{{"command", 5}}, "Неизвестная команда «»"},
      {json::array({"play"}), "Неизвестная команда «»"},
      {json("play"), "Неизвестная команда «»"},
      {json{{"command", "Play"}}, "Неизвестная команда «Play»"},
      {json{{"command", "bogus"}}, "Неизвестная команда «bogus»"},
      {json{{"command", "run"}}, "Неизвестная команда «run»"},
      {json{{"command", "refreshGameAccountsX"}}, "Неизвестная команда «refreshGameAccountsX»"},
      {json{{"command", "play "}}, "Неизвестная команда «play »"},
  };
  for (const auto& [message, text] : cases) EXPECT_EQ(error_of(message), text) << message.dump();
  // The refusal travels in the returned status alone; the router sends no message of its own to
  // the page.
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Router, WhileQuittingEveryCommandSucceedsAndDoesNothing) {
  // The flag has to be looked at before the name, since even "bogus" and the empty name, refused
  // in the test above, succeed here.
  host.services->quitting = true;
  for (const char* name : {"bogus", "", "play", "window", "mode", "setupLater", "language", "open"}) {
    // One message carries valid arguments for the different commands at once. Without the quitting
    // flag "mode" would write mode.txt and restart, "window" would close and "open" would try a
    // link, so the empty recorder below is the flag's doing and not that of a missing argument.
    EXPECT_TRUE(run({{"command", name}, {"action", "close"}, {"mode", "live"}, {"language", "ru"}, {"target", "site"}}))
        << name;
  }
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_TRUE(recorder.window_actions.empty());
  EXPECT_EQ(recorder.restarts, 0);
  // The commands setupLater and language would otherwise save the settings, so the absent file
  // shows that they stopped before storing.
  EXPECT_FALSE(fs::exists(host.data_folder / "settings.json"));
}

TEST_F(Router, SessionCommandsGoToTheHandlerOfTheModeWhole) {
  // clang-format off
  const char* forwarded[] = {"play", "pause", "login", "update", "verify", "cancel", "logout", "streamPair",
                             "cancelLogin", "setupInstall", "streamReject", "streamRevoke", "streamEnable",
                             "previewReset", "streamRefresh", "streamApprove", "streamDisable", "sendDiagnostic",
                             "createGameAccount", "refreshGameAccounts"};
  // clang-format on
  // Each reaches a handler of the live table, whatever that handler answers here without a site,
  // a client or a stream service; only `previewReset` is the live handler's refusal.
  for (const char* name : forwarded) {
    // The handlers may succeed or fail here, and both are accepted: success yields "<success>",
    // which differs from the two texts compared below. What is ruled out is a name without a row
    // and a name the live handler does not carry out.
    const std::string error = error_of({{"command", name}, {"extra", 1}});
    EXPECT_NE(error, unknown_command_error(name).message) << name;
    // The view makes this a comparison of characters; comparing the two const char pointers
    // directly would compare addresses.
    if (std::string_view(name) == "previewReset")
      EXPECT_EQ(error, live_command_refusal(name).message);
    else
      EXPECT_NE(error, live_command_refusal(name).message) << name;
  }
  // The message arrives whole: the report command answers with the id it was given.
  recorder.messages.clear();
  ASSERT_TRUE(run({{"command", "sendDiagnostic"}, {"id", "abc"}, {"extra", 1}}));
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"diagnosticSent"});
  EXPECT_EQ(recorder.last("diagnosticSent"), (json{{"id", "abc"}, {"sent", false}}));

  // Under --demo the same name goes to the demonstration, which simulates the download.
  host.demo = true;
  // The recorder still holds the diagnosticSent message from above. Without clearing it the
  // absence check below would fail for a message of the live handler.
  recorder.messages.clear();
  ASSERT_TRUE(run({{"command", "update"}}));
  EXPECT_TRUE(recorder.last("progress"));
  EXPECT_FALSE(recorder.last("diagnosticSent"));
}

TEST_F(Router, PreviewResetOutsideTheDemonstrationIsTheLiveControllersRefusal) {
  // The loop in the previous test compares with live_command_refusal itself and would follow a
  // change of wording. Here the text is spelled out, so such a change is noticed.
  EXPECT_EQ(error_of({{"command", "previewReset"}}),
            "Функция «previewReset» ещё переносится в Native; демонстрационный ответ отключён");
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Router, DiagnosticGoesToTheLiveHandlerOnlyAndIsDroppedUnderDemo) {
  test::record_reports(host);
  ASSERT_TRUE(run({{"command", "diagnostic"}, {"message", "boom"}}));
  // Stops the test when nothing was stored, because the next lines index the first report.
  ASSERT_EQ(test::stored_reports(host).size(), 1u);
  EXPECT_EQ(test::stored_reports(host)[0].stage, "javascript");
  EXPECT_EQ(test::stored_reports(host)[0].message, "boom");
  host.demo = true;
  ASSERT_TRUE(run({{"command", "diagnostic"}, {"message", "boom again"}}));
  // The count stays at the one report of the live run, so "boom again" was dropped even though the
  // command returned success.
  EXPECT_EQ(test::stored_reports(host).size(), 1u);
  EXPECT_TRUE(recorder.messages.empty());  // not even the demonstration's notice
}

TEST_F(Router, OpenLinksWithTheirAddressesAndTheTheme) {
  host.config.siteUrl = "https://tarnell.example/";
  host.config.accountUrl = "https://account.tarnell.example/";
  host.config.streamUrl = "https://stream.tarnell.example/app?x=1#pair";
  // The two bad entries differ on purpose: telegram has a row but its value is a number, which
  // gives the invalid-link text, while youtube has no row and gives the unknown-link text.
  host.config.links = json{{"discord", "https://discord.example/invite"}, {"telegram", 7}};
  struct Case {
    const char* target;
    const char* theme;
    // An expected failure is written as "error:" followed by the exact message; the loop tells the
    // two kinds apart by that prefix.
    std::string opened;  // or the error text
  };
  // The theme is added for "dark" and "light" alone; "auto" and an unknown theme leave the address
  // as configured. It goes into the query, ahead of the fragment: "app?x=1#pair" becomes
  // "app?x=1&theme=dark#pair". The account pages append their path first and the theme after it,
  // and the configured discord link stays without a theme even under "dark".
  const Case cases[] = {
      {"site", "dark", "https://tarnell.example/?theme=dark"},
      {"site", "light", "https://tarnell.example/?theme=light"},
      {"site", "auto", "https://tarnell.example/"},
      {"site", "weird", "https://tarnell.example/"},
      {"stream", "dark", "https://stream.tarnell.example/app?x=1&theme=dark#pair"},
      {"account", "auto", "https://account.tarnell.example/"},
      {"security", "dark", "https://account.tarnell.example/security?theme=dark"},
      {"register", "auto", "https://account.tarnell.example/register"},
      {"gameAccounts", "auto", "https://account.tarnell.example/accounts"},
      {"support", "auto", "https://account.tarnell.example/support"},
      {"discord", "dark", "https://discord.example/invite"},
      {"telegram", "auto", "error:Недопустимая ссылка"},
      {"youtube", "auto", "error:Неизвестная ссылка"},
      {"", "auto", "error:Неизвестная ссылка"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + std::string(" ") + c.theme);
    // The open command takes the theme from the stored settings, not from the message, so the case
    // has to put it into the state before the run.
    host.state->with([&](LauncherState& s) { s.settings.theme = c.theme; });
    recorder.opened.clear();
    Status st = run({{"command", "open"}, {"target", c.target}});
    if (c.opened.starts_with("error:")) {
      ASSERT_FALSE(st);
      // The prefix "error:" is six characters long, so substr(6) leaves the bare message.
      EXPECT_EQ(st.error().message, c.opened.substr(6));
      EXPECT_TRUE(recorder.opened.empty());
    } else {
      ASSERT_TRUE(st) << st.error().message;
      EXPECT_EQ(recorder.opened, std::vector<std::string>{c.opened});
    }
  }
}

TEST_F(Router, OpenRefusesEveryAddressThatIsNotHttps) {
  // A theme that changes addresses is chosen so that the check is also exercised on the path that
  // would add a query.
  host.state->with([&](LauncherState& s) { s.settings.theme = "dark"; });
  for (const char* address : {"http://tarnell.example/", "file:///etc/passwd", "javascript:alert(1)",
                              "HTTPS://tarnell.example/", " https://tarnell.example/", "https:/", ""}) {
    host.config.siteUrl = address;
    EXPECT_EQ(error_of({{"command", "open"}, {"target", "site"}}), kInvalidLinkText) << address;
  }
  EXPECT_TRUE(recorder.opened.empty());
  // No stream address: the link is unknown rather than invalid.
  EXPECT_EQ(error_of({{"command", "open"}, {"target", "stream"}}), kUnknownLinkText);
}

TEST_F(Router, AccountLinksNeedTheMasterAccount) {
  host.config.siteUrl = "https://tarnell.example/";
  for (bool standalone : {false, true}) {
    host.config.standalone = standalone;
    // Two ways of having no master account are covered: an ordinary launcher with an empty account
    // address, and a standalone launcher whose account address is set. In the second the
    // standalone flag outweighs the address.
    host.config.accountUrl = standalone ? "https://account.tarnell.example/" : "";
    for (const char* target : {"account", "security", "register", "gameAccounts"})
      EXPECT_EQ(error_of({{"command", "open"}, {"target", target}}), kNoMasterAccountLinkText) << target;
  }
  // The support link of a launcher without support address and master account has nothing to open.
  host.config.standalone = false;
  // With neither address there is nothing to build the support link from. Setting supportUrl alone
  // is then enough, so support does not depend on the master account as the four targets above do.
  host.config.accountUrl = "";
  EXPECT_EQ(error_of({{"command", "open"}, {"target", "support"}}), kInvalidLinkText);
  host.config.supportUrl = "https://help.tarnell.example/";
  EXPECT_TRUE(run({{"command", "open"}, {"target", "support"}}));
  EXPECT_EQ(recorder.opened, std::vector<std::string>{"https://help.tarnell.example/"});
}

TEST_F(Router, WindowActionsAndTheWindowStateAfterEach) {
  ASSERT_TRUE(run({{"command", "window"}, {"action", "minimize"}}));
  ASSERT_TRUE(run({{"command", "window"}, {"action", "drag"}}));
  ASSERT_TRUE(run({{"command", "window"}, {"action", "maximize"}}));
  // The state sent after the action reflects its result: the first maximize reports true and the
  // second, which restores the window, reports false.
  EXPECT_EQ(recorder.last("windowState"), (json{{"maximized", true}}));
  ASSERT_TRUE(run({{"command", "window"}, {"action", "maximize"}}));
  EXPECT_EQ(recorder.last("windowState"), (json{{"maximized", false}}));
  // An unknown action and a missing one succeed without reaching the window, yet the window state
  // is still sent. This is why seven commands give seven windowState messages but five window
  // actions.
  ASSERT_TRUE(run({{"command", "window"}, {"action", "fly"}}));
  ASSERT_TRUE(run({{"command", "window"}}));
  ASSERT_TRUE(run({{"command", "window"}, {"action", "close"}}));
  using A = WindowAction;
  EXPECT_EQ(recorder.window_actions,
            (std::vector<A>{A::Minimize, A::Drag, A::ToggleMaximize, A::ToggleMaximize, A::Close}));
  EXPECT_EQ(recorder.window_saves, 2);  // each maximize or restore
  EXPECT_EQ(recorder.types(), std::vector<std::string>(7, "windowState"));

  recorder.messages.clear();
  recorder.window_result = fail("Окно закрыто");
  // A failing window action hands its own error back, and the window state is not sent, because it
  // would describe an action that did not happen.
  EXPECT_EQ(error_of({{"command", "window"}, {"action", "minimize"}}), "Окно закрыто");
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Router, ModeWritesTheChannelAndRestarts) {
  // The live channel needs no further configuration, so this works on the fixture's host as it
  // stands.
  ASSERT_TRUE(run({{"command", "mode"}, {"mode", "live"}}));
  EXPECT_EQ(read_text(host.data_folder / "mode.txt"), "live");
  EXPECT_EQ(recorder.restarts, 1);

  // The test channel needs its configuration beside the program, whatever mode.txt says.
  EXPECT_EQ(error_of({{"command", "mode"}, {"mode", "pts"}}), kProfileNotConfiguredText);
  // Puts "pts" into the file by hand to show that the stored name does not unlock the channel. It
  // also serves the check further down that refused commands leave the file unchanged.
  ASSERT_TRUE(core::write_file_atomically(host.data_folder, "mode.txt", "pts"));
  EXPECT_EQ(error_of({{"command", "mode"}, {"mode", "pts"}}), kProfileNotConfiguredText);
  for (const char* other : {"", "PTS", "demo"})
    EXPECT_EQ(error_of({{"command", "mode"}, {"mode", other}}), kProfileNotConfiguredText) << other;
  EXPECT_EQ(read_text(host.data_folder / "mode.txt"), "pts");

  host.pts_available = true;
  // With the channel available the account's own access comes next. An explicit false refuses it,
  // while null, set a few lines below, is no refusal and lets the switch through.
  host.state->with([](LauncherState& s) { s.account_profile = {{"client_access", {{"pts", false}}}}; });
  EXPECT_EQ(error_of({{"command", "mode"}, {"mode", "pts"}}), kNoTestClientAccessText);
  host.state->with([](LauncherState& s) { s.account_profile = {{"client_access", {{"pts", nullptr}}}}; });
  ASSERT_TRUE(run({{"command", "mode"}, {"mode", "pts"}}));
  EXPECT_EQ(recorder.restarts, 2);

  // A running game blocks the switch without any operation in progress. The refusal comes before
  // the write and the restart, so the file still says "pts" and the restart count stays at 2.
  set_busy(false, true);
  EXPECT_EQ(error_of({{"command", "mode"}, {"mode", "live"}}), launcher_error_text(LauncherErrorCode::Busy));
  EXPECT_EQ(read_text(host.data_folder / "mode.txt"), "pts");
  EXPECT_EQ(recorder.restarts, 2);
}

TEST_F(Router, ModeKeepsRunningAndRestoresTheFileWhenTheRestartFails) {
  host.pts_available = true;
  recorder.restart_result = fail("Не удалось перезапустить лаунчер");
  EXPECT_EQ(error_of({{"command", "mode"}, {"mode", "pts"}}), "Не удалось перезапустить лаунчер");
  // The new name is written before the restart is tried, so a failed restart has to undo it;
  // otherwise the next start would come up in a channel this run never entered. No mode.txt
  // existed before, and what is left is a file saying "live", not a missing one.
  EXPECT_EQ(read_text(host.data_folder / "mode.txt"), "live");
}

TEST_F(Router, ModeInDemonstrationOnlyChangesTheShownChannel) {
  host.demo = true;
  // The channel was not made available on this host, which outside the demonstration would refuse
  // "pts". Here it just changes the channel in the state.
  ASSERT_TRUE(run({{"command", "mode"}, {"mode", "pts"}}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.channel; }), "pts");
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "modeUnchanged"}));
  EXPECT_EQ(recorder.last("modeUnchanged"), json::object());
  // An unknown channel is accepted silently and the shown channel stays "pts", whereas the live
  // command answers such a name with an error.
  ASSERT_TRUE(run({{"command", "mode"}, {"mode", "other"}}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.channel; }), "pts");
  EXPECT_EQ(recorder.restarts, 0);
  EXPECT_FALSE(fs::exists(host.data_folder / "mode.txt"));

  recorder.messages.clear();
  // The busy check holds in the demonstration as well and comes before the state is changed or
  // sent.
  set_busy(true);
  EXPECT_EQ(error_of({{"command", "mode"}, {"mode", "live"}}), launcher_error_text(LauncherErrorCode::Busy));
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Router, FolderStoresAPickedClientFolder) {
  fs::path chosen = tmp / "games/client";
  fs::create_directories(chosen);
  // Set to true so that the clearing can be seen: a newly chosen folder has not been verified, so
  // the flag of the old one must not survive.
  host.state->with([](LauncherState& s) { s.verified = true; });
  recorder.picked = chosen;
  ASSERT_TRUE(run({{"command", "folder"}}));
  ASSERT_EQ(recorder.picker_calls.size(), 1u);
  EXPECT_EQ(recorder.picker_calls[0].first, kFolderPickerTitle);
  auto [folder, verified] =
      host.state->with([](LauncherState& s) { return std::pair(s.settings.gameFolder, s.verified); });
  EXPECT_EQ(folder, chosen.string());
  EXPECT_FALSE(verified);
  // The path is searched for as plain text, which works because a temporary path of this platform
  // holds no backslash that JSON would escape.
  EXPECT_NE(read_text(host.data_folder / "settings.json").find(chosen.string()), std::string::npos);
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"state", "setupInfo"}));
  EXPECT_EQ(recorder.last("setupInfo"), json(nullptr));  // the configured folder
}

TEST_F(Router, SetupBrowseOnlyReportsThePickedFolder) {
  fs::path chosen = tmp / "games/new";
  fs::create_directories(chosen);
  recorder.picked = chosen;
  ASSERT_TRUE(run({{"command", "setupBrowse"}}));
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"setupInfo"});
  EXPECT_EQ(recorder.last("setupInfo"), json(chosen.string()));
  // Browsing leaves both the state and the settings file alone; the picked path travels in the
  // setupInfo message only. Storing it is the job of the folder command tested above.
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.gameFolder; }), "");
  EXPECT_FALSE(fs::exists(host.data_folder / "settings.json"));
}

TEST_F(Router, FolderRefusalsAndCancel) {
  // An empty pick stands for a closed dialog. It counts as success, and the page gets no message.
  recorder.picked.reset();
  for (const char* name : {"folder", "setupBrowse"}) ASSERT_TRUE(run({{"command", name}}));
  EXPECT_TRUE(recorder.messages.empty());

  // The folder exists and is absolute, so the overlap with the data folder is the only reason for
  // the refusal.
  recorder.picked = host.data_folder / "client";  // inside the launcher's data
  fs::create_directories(*recorder.picked);
  EXPECT_EQ(error_of({{"command", "folder"}}), "Клиент и данные лаунчера должны находиться в отдельных папках");
  recorder.picked = "relative/client";
  EXPECT_EQ(error_of({{"command", "folder"}}), "Требуется абсолютный путь");
  EXPECT_TRUE(recorder.messages.empty());

  set_busy(true);
  // The count is taken before the two busy runs and compared afterwards, which shows that the busy
  // check comes before the dialog opens and the user is not asked for a choice that would be
  // thrown away.
  std::size_t shown = recorder.picker_calls.size();
  for (const char* name : {"folder", "setupBrowse"})
    EXPECT_EQ(error_of({{"command", name}}), launcher_error_text(LauncherErrorCode::Busy));
  EXPECT_EQ(recorder.picker_calls.size(), shown);
}

TEST_F(Router, OpenFolderNeedsAnExistingUsableFolder) {
  EXPECT_EQ(error_of({{"command", "openFolder"}}), launcher_error_text(LauncherErrorCode::GameFolderUnavailable));
  // An absent folder, a relative path and a path with ".." share one error with the unset folder,
  // so the caller cannot tell them apart by the text.
  for (std::string folder : {(tmp / "missing").string(), std::string("relative"), (tmp / "a/../b").string()}) {
    host.state->with([&](LauncherState& s) { s.settings.gameFolder = folder; });
    EXPECT_EQ(error_of({{"command", "openFolder"}}), launcher_error_text(LauncherErrorCode::GameFolderUnavailable))
        << folder;
  }
  fs::create_directories(tmp / "client");
  host.state->with([&](LauncherState& s) { s.settings.gameFolder = (tmp / "client").string(); });
  ASSERT_TRUE(run({{"command", "openFolder"}}));
  EXPECT_EQ(recorder.opened, std::vector<std::string>{(tmp / "client").string()});
}

TEST_F(Router, SetupInfoAndSetupLater) {
  ASSERT_TRUE(run({{"command", "setupInfo"}}));
  ASSERT_TRUE(run({{"command", "setupLater"}}));
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"setupInfo", "state"}));
  EXPECT_TRUE(host.state->with([](LauncherState& s) { return s.settings.setupDismissed; }));
  // The search includes the space after the colon, so it depends on the layout in which the
  // settings are written.
  EXPECT_NE(read_text(host.data_folder / "settings.json").find("\"setupDismissed\": true"), std::string::npos);
}

TEST_F(Router, LanguageChangesTheGameLanguageOnlyWhenIdle) {
  // An unsupported code and a value that is no string are ignored with success: no message, no
  // saved file, no error for the page.
  ASSERT_TRUE(run({{"command", "language"}, {"language", "de"}}));
  ASSERT_TRUE(run({{"command", "language"}, {"language", 5}}));
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_FALSE(fs::exists(host.data_folder / "settings.json"));

  // The game follows the interface language ("auto"): a change during an operation is refused.
  host.state->with([](LauncherState& s) { s.verified = true; });
  set_busy(true);
  EXPECT_EQ(error_of({{"command", "language"}, {"language", "ru"}}), launcher_error_text(LauncherErrorCode::Busy));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.language; }), "uk");

  // Both codes map to the table's default: the game language does not change.
  release::Localization table;
  // A table holding English alone sends both "uk" and "ru" to its default "en". The language in
  // effect is the same before and after, so the change passes although the host is still busy, and
  // verified stays set.
  table.default_ = "en";
  table.languages = {{"en", 1}};
  host.state->with([&](LauncherState& s) { s.game_language_table = table; });
  ASSERT_TRUE(run({{"command", "language"}, {"language", "ru"}}));
  EXPECT_TRUE(host.state->with([](LauncherState& s) { return s.verified; }));
  ASSERT_TRUE(run({{"command", "language"}, {"language", "en"}}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.language; }), "en");

  // A fixed game language does not follow the interface.
  host.state->with([](LauncherState& s) {
    // Without a table "auto" would mean the interface language itself. With "ru" fixed the change
    // from "en" to "uk" does not touch the game, so it passes while busy.
    s.game_language_table.reset();
    s.settings.gameLanguage = "ru";
  });
  ASSERT_TRUE(run({{"command", "language"}, {"language", "uk"}}));

  set_busy(false);
  // Now idle, on "auto" and without a table, the step from "uk" to "ru" does change the game
  // language, so the verified flag that survived the earlier steps is cleared.
  host.state->with([](LauncherState& s) { s.settings.gameLanguage = "auto"; });
  ASSERT_TRUE(run({{"command", "language"}, {"language", "ru"}}));
  EXPECT_FALSE(host.state->with([](LauncherState& s) { return s.verified; }));
  EXPECT_NE(read_text(host.data_folder / "settings.json").find("\"language\": \"ru\""), std::string::npos);
}

TEST_F(Router, SettingStoresSavesAndSendsTheState) {
  ASSERT_TRUE(run({{"command", "setting"}, {"key", "theme"}, {"value", "dark"}}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.theme; }), "dark");
  EXPECT_NE(read_text(host.data_folder / "settings.json").find("\"theme\": \"dark\""), std::string::npos);
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"state"});
  EXPECT_EQ(error_of({{"command", "setting"}, {"key", "nope"}, {"value", 1}}), "Неизвестная настройка");
}

TEST_F(Router, SelectingAGameAccountGoesThroughTheAccountRefresh) {
  // The double below speaks TLS, so its authority has to be trusted before the first request or
  // the connection would fail.
  test::TestCa::trust();
  test::HttpDouble site(test::HttpDouble::Options{.tls = true});
  site.route("*", "/ma/launcher/gameaccounts",
             test::Response::json(200, R"({"accounts":["alpha1","beta22"],"delegated":{}})"));
  site.route("*", "/ma/launcher/lastcharacter", test::Response::json(200, R"({"character":null})"));
  host.config.accountUrl = site.url("/ma/");
  // Lists the Authorization header of each account request seen so far, with an empty string where
  // there is none. Its length therefore counts the refreshes and its content shows which session
  // they used.
  auto refreshes = [&] {
    std::vector<std::string> bearers;
    for (const auto& r : site.requests())
      if (r.path == "/ma/launcher/gameaccounts") bearers.push_back(r.header("Authorization").value_or(""));
    return bearers;
  };
  host.state->with([](LauncherState& s) { s.game_accounts = {"alpha1", "beta22"}; });
  // An account outside the known list is ignored and the state is sent back, so the page can drop
  // the choice. A known account goes on to the session check and fails there without a login.
  ASSERT_TRUE(run({{"command", "setting"}, {"key", "gameAccount"}, {"value", "mallory9"}}));
  EXPECT_EQ(recorder.types(), std::vector<std::string>{"state"});
  EXPECT_EQ(error_of({{"command", "setting"}, {"key", "gameAccount"}, {"value", "beta22"}}),
            launcher_error_text(LauncherErrorCode::LoginRequired));
  std::string token(64, 'a');
  host.services->session_slot.set(token);
  ASSERT_EQ(error_of({{"command", "setting"}, {"key", "gameAccount"}, {"value", "beta22"}}), "<success>");
  // One entry in total: the two attempts before the login sent no request, and the successful one
  // asked the site once with the session's token.
  EXPECT_EQ(refreshes(), std::vector<std::string>{"Bearer " + token});
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.gameAccount; }), "beta22");

  // In demonstration mode the value is checked and stored like any other setting.
  host.demo = true;
  ASSERT_TRUE(run({{"command", "setting"}, {"key", "gameAccount"}, {"value", "alpha1"}}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.gameAccount; }), "alpha1");
  EXPECT_EQ(refreshes().size(), 1u);
}

TEST_F(Router, LauncherUpdateAndMaintenanceIdle) {
  int calls = 0;
  // Stands in for the real update and counts its calls. It fails on purpose, so the error text
  // seen below proves that the hook was reached and its result passed on.
  test::hooks_of(host).on.run_launcher_update_command = [&](const platform::App&, const Host&, json) -> Task<Status> {
    ++calls;
    co_return fail(feature_unavailable_error());
  };
  for (const char* name : {"launcherUpdate", "maintenanceIdle"}) {
    EXPECT_TRUE(run({{"command", name}})) << name;  // no channel configured
    host.config.launcherUpdatesUrl = "https://updates.tarnell.example/";
    EXPECT_EQ(error_of({{"command", name}}), kFeatureUnavailableText);
    set_busy(true);
    EXPECT_EQ(error_of({{"command", name}}), launcher_error_text(LauncherErrorCode::Busy));
    // The host is still busy at this point, so the success shows that the demonstration is checked
    // before the busy flag.
    host.demo = true;
    EXPECT_TRUE(run({{"command", name}}));
    host.demo = false;
    set_busy(false);
    host.config.launcherUpdatesUrl.clear();
  }
  // One call for each of the two names: the runs without an address, while busy and in the
  // demonstration did not reach the hook.
  EXPECT_EQ(calls, 2);
}

TEST(RouterLinks, ThemeQueryAndTheSiteStartLink) {
  // A bare host gains a slash before the query, an open "?" is used as it is, and an existing
  // query is joined with "&" ahead of the fragment. Input that is not an https address comes back
  // unchanged, leaving the refusal to the code that opens the link.
  EXPECT_EQ(with_theme_query("https://a.example", "dark"), "https://a.example/?theme=dark");
  EXPECT_EQ(with_theme_query("https://a.example/p?", "light"), "https://a.example/p?theme=light");
  EXPECT_EQ(with_theme_query("https://a.example/p?q=1#f", "dark"), "https://a.example/p?q=1&theme=dark#f");
  EXPECT_EQ(with_theme_query("https://a.example/p", "auto"), "https://a.example/p");
  EXPECT_EQ(with_theme_query("http://a.example/p", "dark"), "http://a.example/p");
  EXPECT_EQ(with_theme_query("not a url", "dark"), "not a url");

  core::Config config;
  config.siteUrl = "http://tarnell.example/";
  RecordingDesk recorder;
  // The start link is built from an http address without complaint; the error comes from
  // open_https_link, the place where the scheme is checked.
  Status st = open_https_link(recorder.desk(), site_start_link(config));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, kInvalidLinkText);
  config.siteUrl = "https://tarnell.example/";
  ASSERT_TRUE(open_https_link(recorder.desk(), site_start_link(config)));
  EXPECT_EQ(recorder.opened, std::vector<std::string>{"https://tarnell.example/#start"});
}

// The one table and the page agree: every name the page sends by itself has a row, and every row
// is a name that the page (or the idle probe that the launcher runs in it) can send, except the
// demonstration's reset, which comes from the tray menu.
TEST(RouterTable, HoldsExactlyTheNamesThePageSends) {
  std::string page_text;
  // The iterator does not descend into subfolders, so a script placed deeper in ui would escape
  // this test.
  for (const auto& entry : fs::directory_iterator(fs::path(TARNELL_SOURCE_DIR) / "ui")) {
    const auto ext = entry.path().extension();
    if (ext != ".js" && ext != ".html") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    page_text.append(std::istreambuf_iterator<char>(in), {});
  }
  page_text += webhost::kIdleProbeScript;
  std::set<std::string> sent;
  // The patterns find names written literally, as in send("play") or data-command="play". A name
  // in single quotes or one put together at run time is not caught here, which is why the check of
  // the rows below uses a looser search.
  for (const char* pattern : {R"re(send\("([A-Za-z]+)")re", R"re(data-command="([A-Za-z]+)")re"}) {
    const std::regex literal(pattern);
    for (auto it = std::sregex_iterator(page_text.begin(), page_text.end(), literal); it != std::sregex_iterator();
         ++it)
      sent.insert((*it)[1].str());
  }
  // Guards against an empty pass: with a wrong folder or outdated patterns the last loop would
  // have nothing to check and would succeed.
  ASSERT_FALSE(sent.empty());
  std::set<std::string> rows;
  std::set<PageCommandId> ids;
  for (const auto& row : page_commands()) {
    // insert reports false in second for a name already present, so one pass over the table both
    // collects the names and finds duplicates. The ids are checked the same way below.
    EXPECT_TRUE(rows.insert(std::string(row.name)).second) << "two rows for " << row.name;
    // Names the page builds at run time appear in its text as quoted strings.
    const bool named = page_text.find("\"" + std::string(row.name) + "\"") != std::string::npos ||
                       page_text.find("'" + std::string(row.name) + "'") != std::string::npos;
    EXPECT_TRUE(named || row.name == "previewReset") << row.name << " is no name the page sends";
    EXPECT_TRUE(ids.insert(row.id).second) << row.name << " shares its body's key with another row";
  }
  for (const auto& name : sent) EXPECT_TRUE(rows.contains(name)) << name << " has no row: the page would be refused";
}

}  // namespace
}  // namespace tarnell::session
