// The dispatch body: a command's error becomes exactly one notice by the error's kind, a 401 signs
// the launcher out locally (only while the session is the one the command began with), and error
// reports are asked for only where the rules allow them.

#include "session/dispatch.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "account/account_store.hpp"
#include "common/temp_dir.hpp"
#include "core/net.hpp"
#include "session/context.hpp"
#include "session/page_desk_helpers.hpp"
#include "session/router.hpp"
#include "session/router_commands.hpp"

namespace tarnell::session {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::RecordingDesk;
using test::run_task;
using test::TempDir;

class Dispatch : public ::testing::Test {
 protected:
  TempDir tmp;
  RecordingDesk recorder;
  Host host = test::desk_test_host(tmp / "data");
  std::optional<Error> command_error;
  std::function<void()> during_command;

  void SetUp() override { test::record_reports(host); }
  // A command that ends with `command_error`: the session it began with, what happens while it
  // runs, then the notice of its error, as the dispatch body does after the router.
  void dispatch() {
    std::optional<std::string> session = host.services->session_slot.get();
    if (during_command) during_command();
    if (command_error)
      run_task(notify_command_error(platform::App{}, clone_host(host), recorder.desk(), *command_error, session));
  }
  // The messages of the stored reports, each an operation's with no details.
  std::vector<std::string> reported() {
    std::vector<std::string> messages;
    for (const auto& report : test::stored_reports(host)) {
      EXPECT_EQ(report.stage, "operation");
      EXPECT_EQ(report.details, "");
      messages.push_back(report.message);
    }
    return messages;
  }
  void sign_in(const std::string& token) {
    host.services->session_slot.set(token);
    host.state->with([](LauncherState& s) {
      s.account_profile = {{"id", 7}, {"email", "p@example.com"}};
      s.delegated_accounts = {{"bob", "owner"}};
      s.game_accounts = {"alice", "bob"};
      s.settings.gameAccount = "alice";
      s.last_account = true;
    });
  }
  fs::path session_file() {
    auto file = account::master_session_file(host.data_folder, host.config.accountUrl);
    EXPECT_TRUE(file);
    return file->folder / file->name;
  }
};

TEST_F(Dispatch, SuccessSendsNothing) {
  // No launcher-update channel is configured: the command succeeds and does nothing.
  EXPECT_TRUE(run_task(dispatch_command(platform::App{}, host, recorder.desk(), json{{"command", "launcherUpdate"}})));
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(Dispatch, AFailedCommandAnswersWithSuccessAndOneNotice) {
  Status st =
      run_task(dispatch_command(platform::App{}, host, recorder.desk(), json{{"command", "mode"}, {"mode", "x"}}));
  EXPECT_TRUE(st);
  EXPECT_EQ(reported(), std::vector<std::string>{std::string(kProfileNotConfiguredText)});
  ASSERT_EQ(recorder.messages.size(), 1u);
  EXPECT_EQ(recorder.last("notice"), (json{{"message", kProfileNotConfiguredText},
                                           {"level", "bad"},
                                           {"reportId", test::stored_reports(host).at(0).id}}));
}

TEST_F(Dispatch, EveryRefusalGivesItsInfoNoticeAndNoReport) {
  const std::pair<LauncherErrorCode, const char*> cases[] = {
      {LauncherErrorCode::Busy, "error.busy"},
      {LauncherErrorCode::VerifyFirst, "error.verifyFirst"},
      {LauncherErrorCode::LoginRequired, "error.launchLoginRequired"},
      {LauncherErrorCode::GameAccountRequired, "error.gameAccountRequired"},
      {LauncherErrorCode::GameFolderUnavailable, "error.gameFolderUnavailable"},
      {LauncherErrorCode::SessionExpired, "notice.sessionExpired"},
  };
  for (const auto& [code, key] : cases) {
    recorder.messages.clear();
    command_error = launcher_error(code);
    dispatch();
    ASSERT_EQ(recorder.messages.size(), 1u) << key;
    EXPECT_EQ(recorder.messages[0].first, "notice");
    EXPECT_EQ(recorder.messages[0].second, (json{{"key", key}, {"level", "info"}}));
  }
  EXPECT_TRUE(reported().empty());
}

TEST_F(Dispatch, An401SignsOutLocallyBeforeTheNotice) {
  host.config.accountUrl = "https://account.tarnell.example/";
  sign_in(std::string(64, 'a'));
  std::ofstream(session_file()) << "sealed";
  command_error = core::ApiError{std::nullopt, 401}.to_error();
  dispatch();
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"account", "state", "notice"}));
  EXPECT_EQ(recorder.last("account"), json::object());
  EXPECT_EQ(recorder.last("notice"), (json{{"key", "notice.sessionExpired"}, {"level", "info"}}));
  EXPECT_FALSE(host.services->session_slot.get());
  EXPECT_FALSE(fs::exists(session_file()));
  host.state->with([](LauncherState& s) {
    EXPECT_EQ(s.account_profile, json::object());
    EXPECT_EQ(s.delegated_accounts, json::object());
    EXPECT_TRUE(s.game_accounts.empty());
    EXPECT_EQ(s.settings.gameAccount, "");
    EXPECT_FALSE(s.last_account);
  });
  EXPECT_TRUE(reported().empty());
}

TEST_F(Dispatch, ALate401LeavesANewerSignInAloneAndSaysNothing) {
  host.config.accountUrl = "https://account.tarnell.example/";
  sign_in(std::string(64, 'a'));
  // The player signs in again while the command with the old session is still on its way.
  during_command = [this] {
    sign_in(std::string(64, 'b'));
    std::ofstream(session_file()) << "sealed";
  };
  command_error = core::ApiError{std::nullopt, 401}.to_error();
  dispatch();
  // Nothing to tell either: the newer session is fine, as the game's watcher holds too.
  EXPECT_TRUE(recorder.messages.empty());
  EXPECT_EQ(host.services->session_slot.get(), std::string(64, 'b'));
  EXPECT_TRUE(fs::exists(session_file()));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.game_accounts.size(); }), 2u);
}

TEST_F(Dispatch, ClosedClientRefusalGivesTheInviteNotice) {
  command_error = core::ApiError{std::string("clientAccessDenied"), 403}.to_error();
  dispatch();
  EXPECT_EQ(recorder.last("notice"), (json{{"key", "client.inviteRequired"}, {"level", "info"}}));
  EXPECT_TRUE(reported().empty());
}

TEST_F(Dispatch, OtherErrorsAreReportedWhereTheRulesAllow) {
  command_error = Error::wrap("Не удалось открыть браузер", Error("inner cause"));
  dispatch();
  EXPECT_EQ(reported(), std::vector<std::string>{"Не удалось открыть браузер"});
  EXPECT_EQ(recorder.last("notice"), (json{{"message", "Не удалось открыть браузер"},
                                           {"level", "bad"},
                                           {"reportId", test::stored_reports(host).at(0).id}}));

  for (const char* text : {"HTTP 401", "sessionExpired"}) {
    command_error = Error(text);
    dispatch();
    EXPECT_EQ(reported().size(), 1u) << text;  // no report of its own
    EXPECT_EQ(recorder.last("notice"), (json{{"key", "notice.sessionExpired"}, {"level", "info"}})) << text;
  }

  host.demo = true;
  command_error = Error("Что-то сломалось");
  dispatch();
  EXPECT_EQ(reported().size(), 1u);
  EXPECT_EQ(recorder.last("notice"), (json{{"message", "Что-то сломалось"}, {"level", "bad"}}));
}

TEST_F(Dispatch, EndMasterSessionIsSafeWithoutAnAccountSite) {
  sign_in(std::string(64, 'a'));
  EXPECT_TRUE(end_master_session_if_current(host, recorder.desk(), std::string(64, 'a')));
  EXPECT_FALSE(host.services->session_slot.get());
  EXPECT_EQ(recorder.types(), (std::vector<std::string>{"account", "state"}));
  // A late 401 of the ended session 'a' leaves the newer sign-in 'b' alone.
  sign_in(std::string(64, 'b'));
  EXPECT_FALSE(end_master_session_if_current(host, recorder.desk(), std::string(64, 'a')));
  EXPECT_TRUE(host.services->session_slot.get());
  EXPECT_TRUE(end_master_session_if_current(host, recorder.desk(), std::string(64, 'b')));
  EXPECT_FALSE(host.services->session_slot.get());
}

}  // namespace
}  // namespace tarnell::session
