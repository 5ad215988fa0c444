// The whole browser sign-in from outside: the account-site double sends a browser (the launcher's
// own HTTP client, following redirects as a browser does) from its authorisation page back to the
// return listener, hostile clients come first, and the session ends up stored. Also: one sign-in
// at a time, and cancelling closes the listener.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/sign_in_gate.hpp"
#include "common/env_guard.hpp"
#include "common/loopback_client.hpp"
#include "common/temp_dir.hpp"
#include "core/net.hpp"
#include "doubles/http_double.hpp"

namespace tarnell::account {
namespace {

using test::HttpDouble;
using test::RecordedRequest;
using test::Response;

// The one return code that the site double redeems, 64 characters long; the poll route answers
// another code with a refusal.
const std::string kCode = std::string(32, 'c') + std::string(32, '9');

// The last character carries the number of the sign-in, so n must be a single digit: sign_in_id(2)
// is 63 times 'a' and then '2'. The poll route reads it back from there.
std::string sign_in_id(int n) { return std::string(63, 'a') + static_cast<char>('0' + n); }
std::string session_token(int n) { return std::string(63, '5') + static_cast<char>('0' + n); }

// What a hostile or broken client is answered ("connect failed" when nothing listens).
std::string raw_visit(std::uint16_t port, const std::string& bytes, bool close_early = false) {
  return test::loopback_exchange(port, bytes, close_early).value_or("connect failed");
}

bool refused(std::uint16_t port) { return test::loopback_refused(port); }

// When error is set, status stays 0. A header name that comes twice keeps its last value.
struct BrowserVisit {
  std::string error;
  std::uint16_t status = 0;
  std::map<std::string, std::string> headers;
  std::string body;
};

// The browser: opens the authorisation page and follows the site's redirect to the listener.
BrowserVisit browse(const std::string& url) {
  // Blocks the calling thread on a runtime of its own, so the visit takes no thread of rt_, where
  // the sign-in is running. Call it from a browser thread.
  Runtime rt(1, 1);
  // The address is a by-value parameter, so the coroutine frame holds its own copy; a capture
  // would live in the lambda object instead.
  return rt.block_on([](std::string url) -> Task<BrowserVisit> {
    BrowserVisit visit;
    auto api = core::build_http_client();
    if (!api) {
      visit.error = api.error().full_text();
      co_return visit;
    }
    core::BodySink sink;
    // The callbacks write to visit by reference. That holds because the request is awaited to its
    // end before visit is returned.
    sink.on_header = [&visit](std::string_view name, std::string_view value) {
      visit.headers[std::string(name)] = std::string(value);
    };
    sink.on_head = [](std::uint16_t, std::optional<std::uint64_t>) -> Status { return {}; };
    sink.on_chunk = [&visit](std::string_view chunk) -> Status {
      visit.body += chunk;
      return {};
    };
    auto status = co_await core::stream_api_request(*api, url, std::nullopt, std::nullopt, {}, sink);
    if (!status)
      visit.error = status.error().full_text();
    else
      visit.status = *status;
    co_return visit;
  }(url));
}

// Joins the gate, the site double and a scripted browser. The gate posts its listener's port to
// the begin route, which records it and answers with a numbered id. The open_browser hook then
// starts a thread that visits the listener, directly or by way of the authorisation page. The gate
// redeems the return code at the poll route, and the token received there ends up in slot_ and
// under data_.
class BrowserSignInFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    // The site double speaks TLS, so its test authority is trusted before a client is built.
    test::TestCa::trust();
    std::filesystem::create_directories(data_);
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    site_address_ = site_->url("/ma/");
    auto client = core::make_account_api_client(site_address_);
    ASSERT_TRUE(client) << client.error().full_text();
    client_ = *client;
    // Each `begin` names a new sign-in; while it is being begun no earlier listener may be open.
    site_->route("POST", "/ma/launcher/begin", [this](const RecordedRequest& r) {
      const auto port = static_cast<std::uint16_t>(std::stoi(r.form()["return_port"]));
      std::lock_guard lock(mutex_);
      // Earlier ports are probed before the new one is added, since the new listener is rightly
      // open. The outcome goes into a flag that the test body checks later.
      for (auto earlier : ports_)
        if (!refused(earlier)) earlier_listener_open_ = true;
      ports_.push_back(port);
      // Counted after the push, so the first sign-in is number 1 and its port is at index 0.
      const int n = static_cast<int>(ports_.size());
      return Response::json(
          200, nlohmann::json{{"id", sign_in_id(n)}, {"code", "K-" + std::to_string(n)}, {"return_port", port}}.dump());
    });
    // The authorisation page of sign-in n sends the browser back to that sign-in's listener.
    for (int n = 1; n <= 3; ++n)
      site_->route("GET", "/ma/launcher/authorize/" + sign_in_id(n), [this, n](const RecordedRequest&) {
        std::lock_guard lock(mutex_);
        // Sign-in n finds its port at n - 1. at() throws if the page is opened for a sign-in that
        // has not begun.
        return Response::redirect(302, "http://127.0.0.1:" + std::to_string(ports_.at(n - 1)) + "/launcher/return/" +
                                           sign_in_id(n) + "/" + kCode);
      });
    site_->route("POST", "/ma/launcher/poll", [](const RecordedRequest& r) {
      auto form = r.form();
      // A refusal is an ordinary 200 answer; only the status field in the body tells it from a
      // success.
      if (form["return_code"] != kCode) return Response::json(200, R"({"status":"refused"})");
      // The last digit of the id gives the number back: '2' - '0' is 2, so sign-in 2 receives
      // session_token(2) and account id 2.
      const int n = form["id"].back() - '0';
      return Response::json(
          200, nlohmann::json{{"status", "complete"}, {"token", session_token(n)}, {"account", {{"id", n}}}}.dump());
    });
  }

  // The index starts at 0. It takes mutex_ itself, so a caller that already holds the lock must
  // read ports_ directly.
  std::uint16_t port(std::size_t i) {
    std::lock_guard lock(mutex_);
    return ports_.at(i);
  }

  // Hooks whose browser runs `visit` (given the listener's port and the address to open) on a
  // thread of its own, as a real browser runs beside the launcher.
  SignInHooks hooks(std::function<void(std::uint16_t, std::string)> visit) {
    SignInHooks h;
    h.show_code = [this](std::string_view code) {
      std::lock_guard lock(mutex_);
      codes_.emplace_back(code);
    };
    // Starts the visit and returns at once, because the sign-in has to go on and serve the
    // listener while the browser talks to it. The last recorded port belongs to this sign-in,
    // whose begin request came before the browser is opened.
    h.open_browser = [this, visit = std::move(visit)](std::string_view url) -> Status {
      std::lock_guard lock(mutex_);
      browsers_.emplace_back(visit, ports_.back(), std::string(url));
      return {};
    };
    return h;
  }

  // Calls share one gate_ and one slot_, so a second sign-in meets the first one at the same gate.
  Task<Result<SignInResult>> sign_in(SignInHooks h, CancellationToken cancel = {}) {
    return gate_.sign_in(client_, cancel, "ru", std::move(h), SessionTarget{slot_, data_, site_address_});
  }

  // The threads are taken out under the lock and joined without it: a running browser may be
  // waiting for the authorise route, which needs mutex_, and joining with the lock held would then
  // hang. A second call finds an empty list and does nothing.
  void join_browsers() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(browsers_);
    }
    for (auto& t : threads) t.join();
  }

  // Covers tests that leave early on a failed assertion; destroying a thread that is still
  // joinable would end the whole program.
  void TearDown() override { join_browsers(); }

  test::TempDir home_;
  test::EnvGuard xdg_{"XDG_DATA_HOME", (home_.path() / "xdg").string()};
  std::filesystem::path data_ = home_.path() / "data";
  Runtime rt_{4};
  // Takes its executor from rt_, so it has to be declared after it and is destroyed before it.
  BrowserSignInGate gate_{rt_.executor()};
  MasterSessionSlot slot_;
  std::unique_ptr<HttpDouble> site_;
  std::string site_address_;
  AccountClient client_;
  // Guards ports_, codes_, browsers_ and earlier_listener_open_, which are shared by the route
  // handlers, the hooks and the test body.
  std::mutex mutex_;
  std::vector<std::uint16_t> ports_;
  std::vector<std::string> codes_;
  std::vector<std::thread> browsers_;
  bool earlier_listener_open_ = false;
};

TEST_F(BrowserSignInFlow, HostileClientsGet400AndTheBrowserThatFollowsTheRedirectSignsIn) {
  // As long as a real id, but ending in a letter where sign_in_id ends in a digit, so it cannot
  // match a running sign-in.
  const std::string far_id = std::string(64, 'f');
  // Each is answered exactly the 400 answer and dropped; the listener keeps waiting.
  const struct {
    const char* name;
    // A function of the port, because the port is known only once the listener is open and the
    // Host header has to carry it.
    std::function<std::string(std::uint16_t)> bytes;
    bool close_early;
  } hostile[] = {
      {"another sign-in's return",
       [&](std::uint16_t p) {
         return "GET /launcher/return/" + far_id + "/" + kCode + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
                "\r\n\r\n";
       },
       false},
      {"a foreign Host header",
       [](std::uint16_t p) {
         // Id, code and port are right; only the host name differs, so localhost is not accepted
         // in place of 127.0.0.1.
         return "GET /launcher/return/" + sign_in_id(1) + "/" + kCode +
                " HTTP/1.1\r\nHost: localhost:" + std::to_string(p) + "\r\n\r\n";
       },
       false},
      {"a head larger than the buffer",
       [](std::uint16_t p) {
         // The request is otherwise correct, so the 9000 filler bytes alone cause the refusal.
         return "GET /launcher/return/" + sign_in_id(1) + "/" + kCode +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\nX-Fill: " + std::string(9000, 'x') +
                "\r\n\r\n";
       },
       false},
      {"a head cut off by the client closing",
       [](std::uint16_t p) {
         return "GET /launcher/return/" + sign_in_id(1) + "/" + kCode +
                " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n";
       },
       true},
      {"a client too slow to end its head", [](std::uint16_t) { return "GET /launcher/return/" + sign_in_id(1) + "/"; },
       false},
      {"a client that says nothing", [](std::uint16_t) { return std::string(); }, false},
  };
  std::vector<std::string> answers;
  BrowserVisit browser;
  // The hostile visits run one after another on the browser thread, and the real browser follows
  // on the same listener. That it still succeeds shows that none of them ended the wait.
  auto result = rt_.block_on(sign_in(hooks([&](std::uint16_t p, std::string url) {
    for (const auto& row : hostile) answers.push_back(raw_visit(p, row.bytes(p), row.close_early));
    browser = browse(url);
  })));
  // The sign-in can finish while the browser is still reading its page, so answers and browser may
  // be read only after this join.
  join_browsers();
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(result->session, session_token(1));
  EXPECT_EQ(result->account, (nlohmann::json{{"id", 1}}));
  EXPECT_EQ(codes_, std::vector<std::string>{"K-1"});

  // Stops here on a wrong count, since the loop below uses the same index for both lists.
  ASSERT_EQ(answers.size(), std::size(hostile));
  for (std::size_t i = 0; i < answers.size(); ++i) EXPECT_EQ(answers[i], kBadRequestAnswer) << hostile[i].name;

  ASSERT_EQ(browser.error, "");
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.headers["Content-Type"], "text/html; charset=utf-8");
  EXPECT_EQ(browser.headers["Content-Security-Policy"], sign_in_page_policy());
  EXPECT_NE(browser.body.find("Вход подтверждён"), std::string::npos);

  // Stored in memory and on disk; a restart finds it.
  EXPECT_EQ(slot_.get(), session_token(1));
  MasterSessionSlot restarted;
  auto restored = restore_master_session(restarted, data_, site_address_);
  ASSERT_TRUE(restored) << restored.error().full_text();
  EXPECT_EQ(restarted.get(), session_token(1));

  // A second request finds nothing listening.
  EXPECT_TRUE(refused(port(0)));
}

TEST_F(BrowserSignInFlow, ARefusedRedemptionShowsTheFailurePageAndKeepsThePreviousSession) {
  // The site double numbers its sign-ins from 1, so a token ending in 7 can only be the one put
  // here.
  slot_.set(session_token(7));
  BrowserVisit browser;
  // The browser comes back with a return code that the site does not redeem.
  auto result = rt_.block_on(sign_in(hooks([&](std::uint16_t p, std::string) {
    // Sent by hand because the authorisation page would redirect with the valid kCode. raw_visit
    // returns the whole answer, so the status line is part of body.
    browser.body = raw_visit(p, "GET /launcher/return/" + sign_in_id(1) + "/" + std::string(64, '0') +
                                    " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) + "\r\n\r\n");
  })));
  join_browsers();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Вход не подтверждён");
  EXPECT_TRUE(browser.body.starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_EQ(slot_.get(), session_token(7));
  EXPECT_TRUE(refused(port(0)));
}

TEST_F(BrowserSignInFlow, CancellingEndsTheWaitAndClosesTheListener) {
  std::promise<void> connected;
  auto connected_future = connected.get_future();
  // Started with a future and not with block_on, which leaves the test thread free to cancel while
  // the sign-in waits.
  auto running = asio::co_spawn(rt_.executor(), sign_in(hooks([&](std::uint16_t p, std::string) {
                                  // A client that holds a connection open without a word, until
                                  // the listener drops it.
                                  asio::io_context io;
                                  asio::ip::tcp::socket socket(io);
                                  socket.connect({asio::ip::address_v4::loopback(), p});
                                  // Signalled only after the connection is made, so the cancel
                                  // below meets a listener with a client attached.
                                  connected.set_value();
                                  char byte;
                                  // With an error code, read_some ends the loop when the listener
                                  // closes the connection, instead of throwing on this thread.
                                  asio::error_code ec;
                                  while (!ec) socket.read_some(asio::buffer(&byte, 1), ec);
                                })),
                                asio::use_future);
  connected_future.wait();
  gate_.cancel();
  auto result = running.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Вход отменён");
  EXPECT_TRUE(refused(port(0)));
  // Returns only if the silent client was dropped; a connection left open would keep its thread in
  // the read loop.
  join_browsers();
  EXPECT_FALSE(slot_.get().has_value());
  EXPECT_EQ(site_->requests().size(), 1u);  // begun, never redeemed
}

TEST_F(BrowserSignInFlow, ANewSignInReplacesTheRunningOneWhoseListenerClosesFirst) {
  std::promise<void> first_open;
  auto first_open_future = first_open.get_future();
  // This browser never visits the listener. It only reports that the first sign-in has got as far
  // as opening one, so the second is sure to find it running.
  auto first = asio::co_spawn(
      rt_.executor(), sign_in(hooks([&](std::uint16_t, std::string) { first_open.set_value(); })), asio::use_future);
  first_open_future.wait();
  BrowserVisit browser;
  auto second = rt_.block_on(sign_in(hooks([&](std::uint16_t, std::string url) { browser = browse(url); })));
  auto replaced = first.get();
  join_browsers();
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().message, "Вход отменён");
  ASSERT_TRUE(second) << second.error().full_text();
  EXPECT_EQ(second->session, session_token(2));
  EXPECT_EQ(browser.status, 200) << browser.error;
  EXPECT_EQ(slot_.get(), session_token(2));
  // Held to the end of the test, hence the direct use of ports_: port() would lock the same mutex
  // again.
  std::lock_guard lock(mutex_);
  ASSERT_EQ(ports_.size(), 2u);
  EXPECT_FALSE(earlier_listener_open_);
  EXPECT_TRUE(refused(ports_[0]));
  EXPECT_TRUE(refused(ports_[1]));
}

TEST_F(BrowserSignInFlow, ASessionThatCannotBeStoredIsAnErrorAndTheSlotKeepsItsSession) {
  slot_.set(session_token(7));
  // The relative directory makes storing fail after the site has redeemed the code. The browser
  // still gets the 200 page, and the failure reaches only the caller, through the result.
  auto result = rt_.block_on(gate_.sign_in(
      client_, {}, "ru", hooks([](std::uint16_t, std::string url) { EXPECT_EQ(browse(url).status, 200); }),
      SessionTarget{slot_, "relative/data", site_address_}));
  join_browsers();
  ASSERT_FALSE(result);
  EXPECT_EQ(slot_.get(), session_token(7));
}

}  // namespace
}  // namespace tarnell::account
