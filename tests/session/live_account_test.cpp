// The page's `ready`, sign-in and sign-out, and the game-account commands through the dispatch
// entry, against the master-account double and a browser played by a loopback client.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include <thread>

#include "account/account_store.hpp"
#include "common/env_guard.hpp"
#include "common/loopback_client.hpp"
#include "common/temp_dir.hpp"
#include "context/demo_data.hpp"
#include "core/net.hpp"
#include "doubles/http_double.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/live_account_test_fixture.hpp"

namespace tarnell::session {
namespace {

using test::RecordedRequest;
using test::Response;

// ---- ready ----

TEST_F(AccountFixture, ReadyWithoutSavedSignInSendsTheFirstMessagesAndStartsOneBackgroundTask) {
  run({{"command", "ready"}, {"language", "ru"}});
  // No site is configured: the content refresh sends nothing.
  EXPECT_EQ(types(), (std::vector<std::string>{"state", "launcherUpdate", "streamState", "authConfig"}));
  // No stream is set up, so the page still gets a complete answer, with empty arrays instead of
  // missing keys.
  EXPECT_EQ(recorder.last("streamState"),
            (nlohmann::json{
                {"configured", false}, {"pending", nlohmann::json::array()}, {"devices", nlohmann::json::array()}}));
  EXPECT_EQ(recorder.last("authConfig"), nlohmann::json::parse(kAuthConfig));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.language; }), "ru");
  EXPECT_FALSE(host.services->session_slot.get());
  // A reloaded page sends `ready` again. The counter stays at 1 after both runs, so the background
  // task starts once for the launcher, not once for each page load.
  run({{"command", "ready"}, {"language", "en"}});
  EXPECT_EQ(background_starts, 1);
}

TEST_F(AccountFixture, PageLanguageIsTakenOnlyOnTheFirstStartAndOnlyWhenSupported) {
  // No settings have been saved yet, so it is the value itself that is turned down: "de" is
  // ignored and the language stays "uk".
  run({{"command", "ready"}, {"language", "de"}});
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.language; }), "uk");
  // Saved settings end the first start. From here the page's language no longer counts: "en" is
  // sent and "uk" stays.
  ASSERT_TRUE(save_settings(host));
  run({{"command", "ready"}, {"language", "en"}});
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.language; }), "uk");
}

TEST_F(AccountFixture, ReadyRestoresTheSavedSignInAndLoadsTheAccountAndGameAccounts) {
  // The session exists only on disk and the slot is empty, so everything checked below depends on
  // `ready` loading the file first.
  ASSERT_TRUE(account::save_master_session(host.data_folder, host.config.accountUrl, kSession));
  run({{"command", "ready"}});
  EXPECT_EQ(host.services->session_slot.get(), kSession);
  auto account = recorder.last("account");
  ASSERT_TRUE(account);
  // The name is sent with its angle brackets intact, not escaped, so whatever displays it has to
  // treat it as plain text.
  EXPECT_EQ(*account, (nlohmann::json{{"id", 7}, {"name", "<b>Ann</b>"}}));
  host.state->with([](LauncherState& s) {
    EXPECT_EQ(s.game_accounts, (std::vector<std::string>{"alpha1", "beta22"}));
    EXPECT_EQ(s.account_profile["id"], 7);
  });
  // The profile request must carry the restored session; a filled slot alone would not show that
  // the request used it.
  EXPECT_EQ(bearer_of("/ma/launcher/profile"), "Bearer " + kSession);
  EXPECT_EQ(notices().size(), 0u) << nlohmann::json(notices()).dump();
}

// The file and the slot hold different sessions here, and the slot wins. Reading the file over it
// would throw away a sign-in made since the launcher started, for example when the page merely
// reloads.
TEST_F(AccountFixture, ReadyKeepsASessionAlreadyInTheSlot) {
  ASSERT_TRUE(account::save_master_session(host.data_folder, host.config.accountUrl, kSession));
  host.services->session_slot.set(kOtherSession);
  run({{"command", "ready"}});
  EXPECT_EQ(host.services->session_slot.get(), kOtherSession);
  EXPECT_EQ(bearer_of("/ma/launcher/profile"), "Bearer " + kOtherSession);
}

TEST_F(AccountFixture, ABadSavedSessionIsShownAndLeavesTheLauncherSignedOutWithTheFileKept) {
  // The first value is one character short. The second has the full 64 characters but ends in an
  // uppercase letter. Length and alphabet are thus each tested alone.
  const std::string bad[] = {std::string(63, 'a'), std::string(63, 'a') + "A"};
  for (const auto& content : bad) {
    SCOPED_TRACE(content);
    write_session_file(content);
    // The notices are compared as a whole list below, so those of the previous round have to go
    // first.
    recorder.messages.clear();
    run({{"command", "ready"}});
    EXPECT_FALSE(host.services->session_slot.get());
    EXPECT_EQ(notices(), (std::vector<nlohmann::json>{{{"message", "Неверная сохранённая сессия"}, {"level", "bad"}}}));
    // An unreadable session is not proof that the site ended it, so the file stays. Only the
    // site's 401, in the next test, deletes it.
    EXPECT_TRUE(session_file_exists());
  }
}

TEST_F(AccountFixture, AnExpiredSavedSessionIsDeletedAndTheAccountCleared) {
  ASSERT_TRUE(account::save_master_session(host.data_folder, host.config.accountUrl, kSession));
  // The saved session is well formed this time, so it is loaded and used; the refusal comes from
  // the site when the profile is requested.
  site.route("*", "/ma/launcher/profile", Response::json(401, "{}"));
  run({{"command", "ready"}});
  EXPECT_FALSE(host.services->session_slot.get());
  EXPECT_FALSE(session_file_exists());
  // The page gets an empty object, not silence: without that message it would go on showing the
  // old account.
  EXPECT_EQ(recorder.last("account"), nlohmann::json::object());
  EXPECT_EQ(notices(), (std::vector<nlohmann::json>{{{"key", "notice.sessionExpired"}, {"level", "info"}}}));
}

// The player signs in again while the saved session's profile is on its way, and the site then
// refuses the old one: the newer session stays and, as the game's watcher holds, nobody is told.
TEST_F(AccountFixture, ALate401OfTheSavedSessionLeavesANewerSignInAloneAndSaysNothing) {
  ASSERT_TRUE(account::save_master_session(host.data_folder, host.config.accountUrl, kSession));
  // The handler runs while the request is being answered. The slot therefore changes after the old
  // session was sent and before the launcher sees the 401, which is exactly the late case.
  site.route("*", "/ma/launcher/profile", [this](const test::RecordedRequest&) {
    host.services->session_slot.set(kOtherSession);
    return test::Response::json(401, "{}");
  });
  run({{"command", "ready"}});
  EXPECT_EQ(host.services->session_slot.get(), kOtherSession);
  // Only the slot was changed, so the file still holds the old session. That it exists shows the
  // local sign-out did not run at all.
  EXPECT_TRUE(session_file_exists());
  EXPECT_FALSE(recorder.last("account"));
  EXPECT_EQ(notices().size(), 0u) << nlohmann::json(notices()).dump();
}

// A sign-in is saved on purpose: without it, the missing profile request could be explained by
// having no session rather than by the standalone setting.
TEST_F(AccountFixture, ReadyWithoutMasterAccountCallsNoSite) {
  host.config.standalone = true;
  ASSERT_TRUE(account::save_master_session(host.data_folder, host.config.accountUrl, kSession));
  run({{"command", "ready"}});
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_FALSE(recorder.last("authConfig"));
  EXPECT_FALSE(recorder.last("account"));
}

TEST_F(AccountFixture, ReadyShowsEachFailedJobAndTheUpdateStepButNotAMissingUpdateStep) {
  // This makes the sign-in configuration fail, which gives the second of the two notices expected
  // below.
  site.route("*", "/ma/launcher/config", Response::json(503, "{}"));
  // A site address the content refresh refuses fails its job.
  host.config.siteUrl = "http://tarnell.invalid/";
  // The expected text is taken from the address check itself, so rewording that message does not
  // break the test. The address must be one that the check refuses, since `error()` is read
  // without a test for success.
  const std::string refused = core::require_https_url(host.config.siteUrl).error().message;
  run({{"command", "ready"}});
  // Two jobs fail and each gets its own notice, so one failure does not hide the other. The order
  // is part of the comparison. No update channel is set yet, and that adds no third notice.
  EXPECT_EQ(notices(), (std::vector<nlohmann::json>{{{"message", refused}, {"level", "bad"}},
                                                    {{"key", "error.accountUnavailable"}, {"level", "bad"}}}));
  // A launcher-update channel whose address is refused fails the update step.
  host.config.launcherUpdatesUrl = "http://tarnell.invalid/launcher.json";
  // The channel is opened directly first to learn the message its refusal gives; the same text
  // must then reach the page through `ready`.
  auto opened = context::open_launcher_update_channel(host);
  ASSERT_FALSE(opened);
  recorder.messages.clear();
  run({{"command", "ready"}});
  // The two jobs from above still fail in this run, so only the last notice is checked: the update
  // step reports after them.
  EXPECT_EQ(notices().back(), (nlohmann::json{{"message", opened.error().message}, {"level", "bad"}}));
}

// A launcher update that was rolled back is reported and shown once, with the report's id when
// one was recorded.
TEST_F(AccountFixture, ReadyShowsAFailedLauncherUpdateOnceWithItsReport) {
  const std::string text = "Обновление 2.1.22 не запустилось. Восстановлена предыдущая версия лаунчера.";
  // Reports on: one is recorded and named; off: none, and the notice names none.
  for (const bool reports_on : {true, false}) {
    // The switch is put back in each round, so the second one really runs without reports after
    // the first has turned them on.
    host.config.testDiagnostics = false;
    if (reports_on) test::record_reports(host);
    // The snapshot lets the second round show that nothing was added, even if the first round's
    // report is still stored.
    const auto before = test::stored_reports(host);
    // The file is written anew for each round, because a `ready` that has shown the failure does
    // not show it again. The version in the notice is the file's text without its line break:
    // "2.1.22\n" gives "2.1.22".
    std::ofstream(host.launcher_folder / "launcher-update-failed.txt") << "2.1.22\n";
    recorder.messages.clear();
    run({{"command", "ready"}});
    auto calls = test::stored_reports(host);
    std::optional<std::string> id;
    if (reports_on) {
      ASSERT_EQ(calls.size(), 1u);
      // The id is not known beforehand, so it is copied from the report itself. The comparison
      // really covers the stage, the text and the empty details.
      EXPECT_EQ(calls[0], (test::StoredReport{"launcher.update", text, "", calls[0].id}));
      id = calls[0].id;
    } else {
      EXPECT_EQ(calls, before);
    }
    // With no report the key is still there and holds null; a notice that left out `reportId`
    // would not match.
    const nlohmann::json shown{{"message", text}, {"level", "bad"}, {"reportId", id ? nlohmann::json(*id) : nullptr}};
    auto sent = notices();
    // The match is counted instead of comparing the whole list, so other notices from `ready` do
    // not matter, while a duplicate of this one does.
    EXPECT_EQ(std::ranges::count(sent, shown), 1) << nlohmann::json(sent).dump();

    recorder.messages.clear();
    run({{"command", "ready"}});
    sent = notices();
    EXPECT_EQ(std::ranges::count(sent, shown), 0) << "shown once";
    // The second `ready` must not record the failure again either, so the number of reports stays
    // what it was after the first.
    EXPECT_EQ(test::stored_reports(host).size(), reports_on ? 1u : calls.size());
  }
}

TEST_F(AccountFixture, ARejectedPageCheckFailsReadyAndAReloadingPageEndsIt) {
  // A check that answers false ends `ready` quietly: there is no notice and not even the first
  // `state` message. A check that fails, further down, gives one notice and nothing else.
  test::hooks_of(host).on.check_page_ready = [](const platform::App&, const Host&,
                                                nlohmann::json) -> Task<Result<bool>> { co_return false; };
  run({{"command", "ready"}});
  EXPECT_TRUE(types().empty());
  test::hooks_of(host).on.check_page_ready = [](const platform::App&, const Host&,
                                                nlohmann::json) -> Task<Result<bool>> {
    co_return fail("Неподдерживаемая версия моста");
  };
  run({{"command", "ready"}});
  EXPECT_EQ(types(), (std::vector<std::string>{"notice"}));
  // Neither run started the background task, so the check has to come before it. A page that was
  // turned away must not leave work running.
  EXPECT_EQ(background_starts, 0);
}

TEST_F(AccountFixture, ReadyInDemonstrationModeSendsOnlyThePreview) {
  host.demo = true;
  // The hook fails the test as soon as it is called, and returns true so that the rest of `ready`
  // can still be observed.
  test::hooks_of(host).on.check_page_ready = [](const platform::App&, const Host&,
                                                nlohmann::json) -> Task<Result<bool>> {
    ADD_FAILURE() << "no bridge check in demonstration mode";
    co_return true;
  };
  run({{"command", "ready"}});
  // `state` is sent twice, first among the opening messages and again after the preview content.
  // No `authConfig` or `account` appears, which fits the zero site requests below.
  EXPECT_EQ(types(), (std::vector<std::string>{"state", "launcherUpdate", "streamState", "content", "state"}));
  EXPECT_EQ(recorder.last("content"), nlohmann::json::parse(context::demo::preview_content_document()));
  EXPECT_EQ(site.request_count(), 0u);
}

// ---- sign-in and sign-out ----

TEST_F(AccountFixture, SignInStoresTheSessionAndPublishesTheAccount) {
  browser_returns = true;
  host.state->with([](LauncherState& s) {
    s.settings.language = "uk";
    s.settings.theme = "light";
  });
  run({{"command", "login"}});
  // `loginFinished` comes before `account`, so the page can leave its waiting view before the new
  // account arrives.
  EXPECT_EQ(types(), (std::vector<std::string>{"loginPending", "loginFinished", "account", "state", "state"}));
  EXPECT_EQ(recorder.last("loginPending"), (nlohmann::json{{"code", "QX-12"}}));
  EXPECT_EQ(host.services->session_slot.get(), kSession);
  auto stored = account::load_master_session(host.data_folder, host.config.accountUrl);
  // There are two layers: the load can succeed and still find no saved session. Both have to hold
  // before the double dereference.
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ(**stored, kSession);
  EXPECT_EQ(recorder.last("account"), (nlohmann::json{{"id", 7}, {"name", "<b>Ann</b>"}}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.game_accounts.size(); }), 2u);
  // The slot must be empty after a sign-in, or a later `login` would be taken for a second one
  // during a running sign-in and do nothing.
  EXPECT_FALSE(host.services->sign_in_slot.get());
  EXPECT_EQ(opened.size(), 1u);
  // The browser's result page speaks the launcher's language in its theme.
  for (auto& t : browsers) t.join();
  // The threads are joined already. Dropping them keeps anything from joining them again, which
  // would throw.
  browsers.clear();
  std::lock_guard lock(mu);
  ASSERT_EQ(browser_answers.size(), 1u);
  EXPECT_NE(browser_answers[0].find("<html lang=\"uk\" data-theme=\"light\">"), std::string::npos)
      << browser_answers[0].substr(0, 400);
}

TEST_F(AccountFixture, SigningInAgainKeepsTheGameAccountsOfTheSameAccountOnly) {
  struct Case {
    int id;
    bool kept;
  };
  // The state starts with account 7. Signing in as 7 keeps gamma3 listed and selected; signing in
  // as 8 empties both, so one player's game accounts never pass to another.
  for (const Case c : {Case{7, true}, Case{8, false}}) {
    SCOPED_TRACE(c.id);
    host.state->with([](LauncherState& s) {
      s.account_profile = {{"id", 7}};
      s.game_accounts = {"gamma3"};
      s.settings.gameAccount = "gamma3";
    });
    profile_account = {{"id", c.id}};
    // The list cannot be reloaded, so what remains afterwards is only what the sign-in itself kept
    // or cleared. A working reload would replace gamma3 in both cases and hide the difference.
    site.route("*", "/ma/launcher/gameaccounts", Response::json(503, "{}"));
    browser_returns = true;
    run({{"command", "login"}});
    host.state->with([&](LauncherState& s) {
      EXPECT_EQ(s.settings.gameAccount, c.kept ? "gamma3" : "");
      EXPECT_EQ(s.game_accounts.empty(), !c.kept);
    });
  }
}

TEST_F(AccountFixture, SignInFailuresAreShownAndLoginFinishedIsAlwaysSent) {
  struct Case {
    const char* name;
    nlohmann::json begin;
    nlohmann::json poll;
    std::string text;
  };
  // "port" answers with a return port other than the launcher's own, "id" is one character short
  // of 64, and "pending" has the browser come back while the site still does not confirm the
  // sign-in.
  const Case cases[] = {
      {"port", {{"id", kSignInId}, {"return_port", 1}}, {}, "Личный кабинет не поддерживает этот способ входа"},
      {"id", {{"id", std::string(63, 'c')}}, {}, "Некорректный идентификатор входа"},
      {"pending", {{"id", kSignInId}}, {{"status", "pending"}}, "Вход не подтверждён"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    begin_answer = c.begin;
    // The empty braces in the table make a JSON null, meaning the case sets no poll answer of its
    // own.
    if (!c.poll.is_null()) poll_answer = c.poll;
    browser_returns = true;
    recorder.messages.clear();
    run({{"command", "login"}});
    // `loginFinished` is sent by the sign-in and the notice by the dispatch body once the command
    // has failed, so the notice is last.
    EXPECT_EQ(types().back(), "notice");
    EXPECT_EQ(recorder.last("notice"), (nlohmann::json{{"message", c.text}, {"level", "bad"}}));
    EXPECT_TRUE(recorder.last("loginFinished"));
    EXPECT_FALSE(host.services->session_slot.get());
  }
}

TEST_F(AccountFixture, CancelLoginEndsAWaitingSignInQuietlyAndASecondLoginDoesNothing) {
  browser_returns = false;
  std::promise<Status> first;
  // Host and desk are parameters taken by value, so the coroutine keeps its own copies while it
  // runs. The promise is passed by pointer and outlives the task because the test waits for its
  // result below.
  auto login = [](Host h, PageDesk d, std::promise<Status>* done) -> Task<void> {
    nlohmann::json message = {{"command", "login"}};
    done->set_value(co_await dispatch_command(platform::App{}, h, d, std::move(message)));
  };
  rt.spawn(login(host, desk(), &first));
  // The first sign-in must have reached its waiting stage before the second `login` is sent.
  // Otherwise the two could race, and the count of opened browsers would prove nothing.
  ASSERT_TRUE(wait_for([&] { return recorder.last("loginPending").has_value() && !opened.empty(); }));
  run({{"command", "login"}});
  EXPECT_EQ(opened.size(), 1u);
  run({{"command", "cancelLogin"}});
  // The cancelled command ends on its own time. Reading the messages before it returns could miss
  // `loginFinished`.
  first.get_future().wait();
  // This list covers all three commands: the second `login` and `cancelLogin` add nothing, and the
  // cancelled sign-in ends without a notice.
  EXPECT_EQ(types(), (std::vector<std::string>{"loginPending", "loginFinished"}));
  EXPECT_FALSE(host.services->sign_in_slot.get());
}

TEST_F(AccountFixture, SignOutEndsTheSessionAtTheSiteAndClearsTheAccountData) {
  ASSERT_TRUE(
      account::store_master_session(host.services->session_slot, host.data_folder, host.config.accountUrl, kSession));
  host.state->with([](LauncherState& s) {
    s.account_profile = {{"id", 7}};
    s.game_accounts = {"alpha1"};
    s.settings.gameAccount = "alpha1";
    s.delegated_accounts = {{"alpha1", "Bob"}};
  });
  run({{"command", "logout"}});
  // The site's sign-out needs the old session as its bearer, so it has to be read before the slot
  // is emptied.
  EXPECT_EQ(bearer_of("/ma/launcher/logout"), "Bearer " + kSession);
  EXPECT_FALSE(host.services->session_slot.get());
  EXPECT_FALSE(session_file_exists());
  EXPECT_EQ(types(), (std::vector<std::string>{"account", "state"}));
  host.state->with([](LauncherState& s) {
    EXPECT_EQ(s.account_profile, nlohmann::json::object());
    EXPECT_TRUE(s.game_accounts.empty());
    EXPECT_EQ(s.settings.gameAccount, "");
    EXPECT_EQ(s.delegated_accounts, nlohmann::json::object());
  });
  // Nobody signed in: no site call, the file still goes.
  write_session_file(kSession);
  // The first sign-out did call the site, so its request is forgotten before the count is checked
  // for zero.
  site.clear_requests();
  recorder.messages.clear();
  run({{"command", "logout"}});
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_FALSE(session_file_exists());
  EXPECT_EQ(types(), (std::vector<std::string>{"account", "state"}));
}

TEST_F(AccountFixture, SignOutCancelsARunningDownloadOnlyOnTheClosedChannel) {
  for (bool closed : {true, false}) {
    SCOPED_TRACE(closed);
    host.config.authenticatedDownloads = closed;
    // The token in the slot and this one share their state, which is how the test sees a
    // cancellation made through the slot.
    CancellationToken download;
    host.services->current_operation_slot.set(download);
    CancellationToken signing_in;
    host.services->sign_in_slot.set(signing_in);
    run({{"command", "logout"}});
    EXPECT_EQ(download.is_cancelled(), closed);
    // A waiting sign-in is cancelled on both channels; only the download depends on the setting.
    EXPECT_TRUE(signing_in.is_cancelled());
  }
}

// ---- game accounts ----

TEST_F(AccountFixture, CreatingAGameAccountNeedsASignIn) {
  // The command is refused before any creation starts, so the dialog gets no
  // `gameAccountCreateError`, only the notice.
  run({{"command", "createGameAccount"}, {"login", "newone"}});
  EXPECT_EQ(types(), (std::vector<std::string>{"notice"}));
  EXPECT_EQ(recorder.last("notice"), (nlohmann::json{{"key", "error.launchLoginRequired"}, {"level", "info"}}));
}

TEST_F(AccountFixture, ACreatedGameAccountIsListedAndSelected) {
  host.services->session_slot.set(kSession);
  accounts_answer = {{"accounts", {"alpha1", "newone1"}}};
  run(create_message("newone1"));
  EXPECT_EQ(recorder.last("gameAccountCreated"), (nlohmann::json{{"login", "newone1"}}));
  auto form = form_of("/ma/launcher/createaccount");
  EXPECT_EQ(form["server"], "3");
  EXPECT_EQ(form["password"], "Secret!9");
  EXPECT_EQ(form["password_confirmation"], "Secret!9");
  // alpha1 comes first in the site's list, yet newone1 is selected: the login just created is the
  // one asked for in the reload.
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.gameAccount; }), "newone1");
  // The password goes to the site in the form and must not come back to the page in any message,
  // whatever its type.
  for (const auto& [type, data] : recorder.messages) EXPECT_EQ(data.dump().find("Secret!9"), std::string::npos);
}

TEST_F(AccountFixture, FailedCreationsTellTheDialogAndTheNotice) {
  host.services->session_slot.set(kSession);
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string login;
    nlohmann::json dialog;
    nlohmann::json notice;
  };
  // clang-format off
  const Case cases[] = {
      {"taken", 409, R"({"error":"x","code":"accountTaken"})", "newone1", {{"key", "error.accountTaken"}},
       {{"key", "error.accountTaken"}, {"level", "bad"}}},
      {"no-code", 500, "oops", "newone1", {{"key", "error.accountUnavailable"}},
       {{"key", "error.accountUnavailable"}, {"level", "bad"}}},
      {"bad-login", 200, "{}", "Bad Login", {{"key", "error.accountUnavailable"}},
       {{"key", "error.invalidGameAccount"}, {"level", "bad"}}},
  };
  // clang-format on
  for (const auto& c : cases) {
    // "taken" has a code the launcher knows, so dialog and notice name it. "no-code" has a body
    // that is not JSON and falls back to the general key. "bad-login" would get a 200 but is
    // refused before sending; there the dialog shows the general key and only the notice the
    // precise one.
    SCOPED_TRACE(c.name);
    site.route("*", "/ma/launcher/createaccount", Response::json(c.status, c.body));
    recorder.messages.clear();
    run(create_message(c.login));
    EXPECT_EQ(types(), (std::vector<std::string>{"gameAccountCreateError", "notice"}));
    EXPECT_EQ(recorder.last("gameAccountCreateError"), c.dialog);
    EXPECT_EQ(recorder.last("notice"), c.notice);
  }
  EXPECT_EQ(form_of("/ma/launcher/createaccount")["login"], "newone1");  // the bad login was never sent
}

TEST_F(AccountFixture, ACreationRefusedWith401EndsTheSession) {
  host.services->session_slot.set(kSession);
  site.route("*", "/ma/launcher/createaccount", Response::json(401, "{}"));
  run(create_message("newone1"));
  // The local sign-out comes first, then the dialog's error, then the notice. The page is thus
  // already signed out when it reads why.
  EXPECT_EQ(types(), (std::vector<std::string>{"account", "state", "gameAccountCreateError", "notice"}));
  EXPECT_EQ(recorder.last("gameAccountCreateError"), (nlohmann::json{{"key", "notice.sessionExpired"}}));
  EXPECT_EQ(recorder.last("notice"), (nlohmann::json{{"key", "notice.sessionExpired"}, {"level", "info"}}));
  EXPECT_FALSE(host.services->session_slot.get());
}

// The player signed in again while the creation with the old session was on its way: the newer
// session stays, the form may try again, and nobody is told the session expired.
TEST_F(AccountFixture, ALate401OfACreationLeavesANewerSignInAloneAndFreesTheForm) {
  host.services->session_slot.set(kSession);
  site.route("*", "/ma/launcher/createaccount", [this](const test::RecordedRequest&) {
    // As in the saved-session test, the slot changes between the sending of the old session and
    // the arrival of its 401.
    host.services->session_slot.set(kOtherSession);
    return test::Response::json(401, "{}");
  });
  run(create_message("newone1"));
  // There is no `account`, `state` or notice, but the dialog still needs an answer, or its form
  // would go on waiting.
  EXPECT_EQ(types(), (std::vector<std::string>{"gameAccountCreateError"}));
  EXPECT_EQ(recorder.last("gameAccountCreateError"), (nlohmann::json{{"key", "error.accountCreateRetry"}}));
  EXPECT_EQ(host.services->session_slot.get(), kOtherSession);
}

TEST_F(AccountFixture, ACreatedAccountWhoseReloadFailsIsStillReported) {
  host.services->session_slot.set(kSession);
  site.route("*", "/ma/launcher/gameaccounts", Response::json(503, "{}"));
  run(create_message("newone1"));
  auto t = types();
  // This guards the index of the last but one message below.
  ASSERT_GE(t.size(), 2u);
  // The account exists at the site even though the list could not be reloaded. Calling this a
  // failed creation would invite a second try with a login that is already taken.
  EXPECT_EQ(t[t.size() - 2], "gameAccountCreated");
  EXPECT_EQ(t.back(), "notice");
}

TEST_F(AccountFixture, RefreshGameAccountsAlwaysEndsWithFinished) {
  run({{"command", "refreshGameAccounts"}});
  // With nobody signed in the refresh fails, yet the finishing message still goes out, ahead of
  // the notice, so the page can stop its progress display.
  EXPECT_EQ(types(), (std::vector<std::string>{"gameAccountsRefreshFinished", "notice"}));
  host.services->session_slot.set(kSession);
  recorder.messages.clear();
  run({{"command", "refreshGameAccounts"}});
  EXPECT_EQ(types(), (std::vector<std::string>{"state", "gameAccountsRefreshFinished"}));
}

TEST_F(AccountFixture, TheSelectionFollowsTheSiteOrTheRequestedLogin) {
  struct Case {
    const char* name;
    nlohmann::json answer;
    std::string current;
    std::optional<std::string> requested;
    std::string selected;
  };
  // A lone login is selected without being asked for. With two, "zzzz" is not in the list, so the
  // selection is emptied. A requested login beats the current one, and the site's `last_account`
  // beats both. Null there differs from a missing key: it clears the selection even though beta22
  // was requested.
  const Case cases[] = {
      {"one-login", {{"accounts", {"alpha1"}}}, "", std::nullopt, "alpha1"},
      {"two-no-candidate", {{"accounts", {"alpha1", "beta22"}}}, "zzzz", std::nullopt, ""},
      {"current-kept", {{"accounts", {"alpha1", "beta22"}}}, "beta22", std::nullopt, "beta22"},
      {"requested", {{"accounts", {"alpha1", "beta22"}}}, "alpha1", "beta22", "beta22"},
      {"site-last", {{"accounts", {"alpha1", "beta22"}}, {"last_account", "alpha1"}}, "beta22", "beta22", "alpha1"},
      {"site-keeps-none", {{"accounts", {"alpha1", "beta22"}}, {"last_account", nullptr}}, "", "beta22", ""},
  };
  host.services->session_slot.set(kSession);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    accounts_answer = c.answer;
    // Each case sets its own starting selection, since the previous one leaves its result in the
    // state.
    host.state->with([&](LauncherState& s) { s.settings.gameAccount = c.current; });
    ASSERT_TRUE(block(refresh_game_accounts(platform::App{}, host, kSession, c.requested)));
    EXPECT_EQ(host.state->with([](LauncherState& s) { return s.settings.gameAccount; }), c.selected);
  }
}

TEST_F(AccountFixture, AStaleSessionChangesNothingAndA401EndsTheSession) {
  host.services->session_slot.set(kSession);
  // The session passed in is not the one in the slot, so the call succeeds without asking the
  // site. An answer for a session that has been replaced must not touch the newer one's data.
  ASSERT_TRUE(block(refresh_game_accounts(platform::App{}, host, kOtherSession, std::nullopt)));
  EXPECT_EQ(site.request_count(), 0u);
  site.route("*", "/ma/launcher/gameaccounts", Response::json(401, "{}"));
  auto r = block(refresh_game_accounts(platform::App{}, host, kSession, std::nullopt));
  ASSERT_FALSE(r);
  EXPECT_EQ(launcher_error_code(r.error()), LauncherErrorCode::SessionExpired);
  EXPECT_FALSE(host.services->session_slot.get());
  // No notice is sent here, because the function is called directly; turning the returned error
  // into one is the dispatch body's work.
  EXPECT_EQ(types(), (std::vector<std::string>{"account", "state"}));
}

TEST_F(AccountFixture, TheLastCharacterIsFetchedWithOnlyACropOfThePagesForm) {
  host.config.personalRouting = true;
  host.services->session_slot.set(kSession);
  accounts_answer = {{"accounts", {"alpha1"}}};
  struct Case {
    nlohmann::json crop;
    std::optional<std::string> kept;
  };
  // Only the first crop is a plain name. The second starts like one but carries a style rule, the
  // third is markup and the fourth is null. A crop that does not fit is dropped, and the character
  // itself is kept.
  const Case cases[] = {{"dwarf-female", "dwarf-female"},
                        {"orc;background:url(https://x/y)", std::nullopt},
                        {"<img>", std::nullopt},
                        {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.crop.dump());
    nlohmann::json character = {{"login", "alpha1"},
                                {"name", "Ann"},
                                {"level", 40},
                                {"classNames", {{"en", "Mage"}, {"ru", "Маг"}, {"uk", "Маг"}}},
                                {"portraitCrop", c.crop}};
    site.route("*", "/ma/launcher/lastcharacter", Response::json(200, nlohmann::json{{"character", character}}.dump()));
    // The character of the previous round is removed; otherwise the wait below would end at once
    // and check old data.
    host.state->with([](LauncherState& s) { s.last_character.reset(); });
    ASSERT_TRUE(block(refresh_game_accounts(platform::App{}, host, kSession, std::nullopt)));
    ASSERT_TRUE(
        wait_for([&] { return host.state->with([](LauncherState& s) { return s.last_character.has_value(); }); }));
    // The wait above is needed because the refresh can return before the character has arrived.
    // Once it has, the optional can be dereferenced.
    host.state->with([&](LauncherState& s) {
      EXPECT_EQ(s.last_character->name, "Ann");
      EXPECT_EQ(s.last_character->portraitCrop, c.kept);
    });
  }
}

}  // namespace
}  // namespace tarnell::session
