/*
 * Lets a test run session commands against a scripted HTTP site and look at what they caused. A
 * message given to `run` goes through `dispatch_command`; the routes set up in the constructor
 * answer its requests, several of them from the `*_answer` members, while page messages land in
 * `recorder` and opened links in `opened`. Route handlers and browser threads take `mu` around the
 * members they share, so a test that touches those while a command is in progress has to take it
 * too. Set an answer before the command that asks for it, as it is read at the time of the
 * request.
 */
#pragma once
// The fixture of the account and content command tests: a launcher context in a temporary data
// folder with its own protected-storage key, the master-account double (TLS) with scriptable
// answers, a browser that returns to the sign-in listener, and the recording page desk.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "account/account_store.hpp"
#include "common/desk_override.hpp"
#include "common/env_guard.hpp"
#include "common/loopback_client.hpp"
#include "common/temp_dir.hpp"
#include "core/paths.hpp"
#include "doubles/http_double.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/page_desk_helpers.hpp"

namespace tarnell::session {

// Each value repeats a letter of its own, so a session, a sign-in id and a return code can never
// compare equal by accident.
inline const std::string kSession(64, 'a');
inline const std::string kOtherSession(64, 'b');
inline const std::string kSignInId(64, 'c');
inline const std::string kReturnCode(64, 'd');
inline constexpr const char* kAuthConfig = R"({"signIn":"browser","register":true})";

// The trust is set up in a constructor so that it can be a data member: members are initialised in
// the order of their declaration, and `trust` stands before `site` and `host`.
struct TrustTestCaFirst {
  TrustTestCaFirst() { test::TestCa::trust(); }
};

class AccountFixture : public ::testing::Test {
 public:
  // `home` and `xdg` are initialised before `site` although the list names only `site`. The host
  // is built in the body because it needs the folder and the site's address.
  AccountFixture() : site(test::HttpDouble::Options{.tls = true}) {
    host = test::desk_test_host(home.path() / "data");
    host.config.accountUrl = site.url("/ma/");
    host.config.routingServer = 3;
    using test::RecordedRequest;
    using test::Response;
    site.route("*", "/ma/launcher/config", Response::json(200, kAuthConfig));
    site.route("*", "/ma/launcher/profile", [this](const RecordedRequest&) {
      std::lock_guard lock(mu);
      return Response::json(200, nlohmann::json{{"account", profile_account}}.dump());
    });
    // The port of the form is kept for `open_link`, whatever port the answer names. With the
    // default `begin_answer` the reply holds the id, the port just received and the code QX-12; a
    // test that puts `return_port` or `code` into `begin_answer` overrides them.
    site.route("*", "/ma/launcher/begin", [this](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      port = static_cast<std::uint16_t>(std::stoi(r.form()["return_port"]));
      nlohmann::json answer = begin_answer;
      if (!answer.contains("return_port")) answer["return_port"] = port;
      if (!answer.contains("code")) answer["code"] = "QX-12";
      return Response::json(200, answer.dump());
    });
    site.route("*", "/ma/launcher/poll", [this](const RecordedRequest&) {
      std::lock_guard lock(mu);
      return Response::json(200, poll_answer.dump());
    });
    site.route("*", "/ma/launcher/logout", Response::json(200, "{}"));
    site.route("*", "/ma/launcher/gameaccounts", [this](const RecordedRequest&) {
      std::lock_guard lock(mu);
      return Response::json(200, accounts_answer.dump());
    });
    // Echoes the login of the request, so the answer fits whichever account a test creates.
    site.route("*", "/ma/launcher/createaccount", [](const RecordedRequest& r) {
      return Response::json(200, nlohmann::json{{"login", r.form()["login"]}}.dump());
    });
    site.route("*", "/ma/launcher/lastcharacter", Response::json(200, R"({"character":null})"));

    test::hooks_of(host).on.page_desk = [this](const platform::App&) { return desk(); };
    test::hooks_of(host).on.start_background_task = [this](const platform::App&, const Host&) { ++background_starts; };
  }

  ~AccountFixture() override {
    // The report sender's HTTP client runs on this runtime's loop: it goes first.
    host.services->report_client.reset();
    // The browser threads use `mu` and `browser_answers`, so they have to end before the members
    // go. A std::thread destroyed while still joinable would also terminate the program.
    rt.shutdown();
    for (auto& t : browsers) t.join();
  }

  PageDesk desk() {
    test::DeskOverrides browser;
    // The exchange waits for an answer, so it runs on a thread of its own and the opened link
    // reports success at once. The thread takes `mu` after the exchange, not during it: held
    // throughout, it would block the route handlers.
    browser.open_link = [this](std::string_view url) -> Status {
      std::lock_guard lock(mu);
      opened.emplace_back(url);
      if (browser_returns) {
        // Copied while `mu` is held, so a later begin request can't change the port this browser
        // returns to.
        const std::uint16_t p = port;
        browsers.emplace_back([this, p] {
          const std::string request = "GET /launcher/return/" + kSignInId + "/" + kReturnCode +
                                      " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n";
          auto answer = test::loopback_exchange(p, request);
          std::lock_guard lock(mu);
          // A failed exchange is recorded as an empty string, so the number of entries still tells
          // how many returns were tried.
          browser_answers.push_back(answer.value_or(""));
        });
      }
      return {};
    };
    return test::override_desk(recorder.desk(), std::move(browser));
  }

  template <class T>
  T block(Task<T> task) {
    return rt.block_on(std::move(task));
  }

  // The command's Status is dropped: tests that use this judge by the recorded messages and
  // requests.
  void run(nlohmann::json message) { (void)block(dispatch_command(platform::App{}, host, desk(), std::move(message))); }

  std::vector<std::string> types() { return recorder.types(); }

  std::vector<nlohmann::json> notices() {
    std::lock_guard lock(recorder.mu);
    std::vector<nlohmann::json> out;
    for (const auto& [type, data] : recorder.messages)
      if (type == "notice") out.push_back(data);
    return out;
  }

  // Searches from the newest request back and compares the whole path, so after two polls it gives
  // the second.
  std::optional<test::RecordedRequest> last_request(std::string_view path) {
    auto seen = site.requests();
    for (auto it = seen.rbegin(); it != seen.rend(); ++it)
      if (it->path == path) return *it;
    return std::nullopt;
  }
  // Gives nullopt both when the path was not requested and when the request had no Authorization
  // header.
  std::optional<std::string> bearer_of(std::string_view path) {
    auto r = last_request(path);
    return r ? r->header("Authorization") : std::nullopt;
  }
  std::map<std::string, std::string> form_of(std::string_view path) {
    auto r = last_request(path);
    return r ? r->form() : std::map<std::string, std::string>{};
  }

  // The file depends on `accountUrl` at the time of the call, so a test that changes the address
  // does so first.
  account::MasterSessionFile session_file() {
    auto file = account::master_session_file(host.data_folder, host.config.accountUrl);
    EXPECT_TRUE(file);
    return *file;
  }
  bool session_file_exists() { return std::filesystem::exists(host.data_folder / session_file().name); }
  // Seals the content with the digest belonging to that file before writing it. A failed ASSERT
  // leaves this helper only; the calling test goes on.
  void write_session_file(std::string_view content) {
    auto file = session_file();
    auto sealed = account::crypt_protected_data(content, file.digest, account::ProtectMode::Protect);
    ASSERT_TRUE(sealed);
    ASSERT_TRUE(core::write_file_atomically(file.folder, file.name, *sealed));
  }

  // Asks up to 1000 times with 10 ms between, so it gives up after about ten seconds. `done` is
  // called without `mu`, so it can lock it itself.
  bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  nlohmann::json create_message(const std::string& login) {
    return {{"command", "createGameAccount"},
            {"login", login},
            {"password", "Secret!9"},
            {"passwordConfirm", "Secret!9"},
            {"operation", std::string(32, 'e')}};
  }

  TrustTestCaFirst trust;
  test::TempDir home;
  // Built from `home`, so it has to be declared after it.
  test::EnvGuard xdg{"XDG_DATA_HOME", (home.path() / "xdg").string()};
  test::HttpDouble site;
  test::RecordingDesk recorder;
  Host host;
  std::mutex mu;
  std::uint16_t port = 0;
  bool browser_returns = false;
  std::vector<std::string> opened;
  std::vector<std::string> browser_answers;  // what the browser was answered on its return
  std::vector<std::thread> browsers;
  nlohmann::json begin_answer = {{"id", kSignInId}};
  // The first poll already completes the sign-in; a test of the waiting replaces this beforehand.
  nlohmann::json poll_answer = {{"status", "complete"}, {"token", kSession}, {"account", {{"id", 7}}}};
  nlohmann::json profile_account = {{"id", 7}, {"name", "<b>Ann</b>"}};
  nlohmann::json accounts_answer = {{"accounts", {"alpha1", "beta22"}}, {"delegated", nlohmann::json::object()}};
  int background_starts = 0;
  // Declared last and therefore destroyed first, before the members that its tasks refer to.
  Runtime rt{2, 1};
};

}  // namespace tarnell::session
