// Browser sign-in: the return listener's reading of the browser's request, the result page, and
// the whole flow against the account-site double with a browser played by a loopback client.

#include <gtest/gtest.h>

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "account/authorization.hpp"
#include "account/console_sign_in.hpp"
#include "common/loopback_client.hpp"
#include "doubles/http_double.hpp"
#include "support/base64.hpp"
#include "support/sha256.hpp"

namespace tarnell::account {
namespace {

using namespace std::chrono_literals;
using test::HttpDouble;
using test::RecordedRequest;
using test::Response;

// Id, code and token are all 64 lowercase hexadecimal characters but differ from one another, so a
// value that lands in the wrong place fails a comparison.
const std::string kId(64, 'd');
const std::string kCode = std::string(32, 'e') + std::string(32, '1');
const std::string kToken(64, '7');

// Builds a complete request head without a body: the request line, each header with its line end,
// and the blank line that closes the head. Rows that need another method, another HTTP version or
// an unfinished head write their bytes out instead.
std::string request_for(std::string target, std::vector<std::string> headers) {
  std::string r = "GET " + target + " HTTP/1.1\r\n";
  for (auto& h : headers) r += h + "\r\n";
  return r + "\r\n";
}

TEST(SignInReturn, OnlyTheExactReturnOfThisSignInPasses) {
  const std::string good_target = "/launcher/return/" + kId + "/" + kCode;
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } rows[] = {
      {"the return", request_for(good_target, {"Host: 127.0.0.1:4711", "Accept: */*"}), true},
      {"host name in capitals, blanks around the value", request_for(good_target, {"HOST:   127.0.0.1:4711 \t"}), true},
      {"a query after the code", request_for(good_target + "?x=1", {"Host: 127.0.0.1:4711"}), false},
      {"localhost", request_for(good_target, {"Host: localhost:4711"}), false},
      {"another port", request_for(good_target, {"Host: 127.0.0.1:4712"}), false},
      {"two hosts", request_for(good_target, {"Host: 127.0.0.1:4711", "host: 127.0.0.1:4711"}), false},
      {"no host", request_for(good_target, {"Accept: */*"}), false},
      {"another sign-in",
       request_for("/launcher/return/" + std::string(64, 'f') + "/" + kCode, {"Host: 127.0.0.1:4711"}), false},
      {"a code in capitals",
       request_for("/launcher/return/" + kId + "/" + std::string(64, 'E'), {"Host: 127.0.0.1:4711"}), false},
      {"a short code", request_for("/launcher/return/" + kId + "/" + kCode.substr(1), {"Host: 127.0.0.1:4711"}), false},
      {"POST", "POST " + good_target + " HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n\r\n", false},
      {"HTTP/1.0", "GET " + good_target + " HTTP/1.0\r\nHost: 127.0.0.1:4711\r\n\r\n", false},
      {"no end of head", "GET " + good_target + " HTTP/1.1\r\nHost: 127.0.0.1:4711\r\n", false},
      {"not UTF-8", request_for(good_target, {"Host: 127.0.0.1:4711", "X: \xff"}), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The id and the port given here are what the head must agree with, which is why a host with
    // port 4712 and a path with another id are refused.
    auto code = read_return_request(row.bytes, kId, 4711);
    EXPECT_EQ(code.has_value(), row.accepted);
    // Guards the dereference: a good row that is wrongly refused is reported by the check above
    // and does not read an empty optional.
    if (code) {
      EXPECT_EQ(*code, kCode);
    }
  }
  // The whole header name must match, so "Hosts" is not taken for "Host". The name ends at the
  // first colon, and the later one stays in the value.
  EXPECT_EQ(host_header_value("Hosts: x"), std::nullopt);
  EXPECT_EQ(host_header_value("hOsT:a:1"), "a:1");
}

// The page's text between two markers.
std::string between(const std::string& text, const std::string& open, const std::string& close) {
  // Gives an empty string when the opening marker is missing. When only the closing marker is
  // missing, the count passed to substr is huge and the rest of the text is returned.
  auto a = text.find(open);
  if (a == std::string::npos) return {};
  a += open.size();
  return text.substr(a, text.find(close, a) - a);
}

TEST(SignInResultPage, AnswerHeadersPolicyAndLanguage) {
  for (bool success : {true, false}) {
    const std::string answer = sign_in_result_page("ru", "dark", success);
    // The first blank line divides the head from the page. Its four characters belong to neither
    // part, hence the + 4 below.
    const auto head_end = answer.find("\r\n\r\n");
    ASSERT_NE(head_end, std::string::npos);
    const std::string head = answer.substr(0, head_end);
    const std::string page = answer.substr(head_end + 4);
    EXPECT_TRUE(head.starts_with(success ? "HTTP/1.1 200 OK\r\n" : "HTTP/1.1 503 Service Unavailable\r\n")) << head;
    // The line end is put back because the split removed it from the last header, which may be
    // this one. The length counts bytes, which matters for the Cyrillic text, where a letter takes
    // two bytes in UTF-8.
    EXPECT_NE((head + "\r\n").find("\r\nContent-Length: " + std::to_string(page.size()) + "\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nCache-Control: no-store\r\n"), std::string::npos);
    EXPECT_NE(head.find("\r\nConnection: close"), std::string::npos);
    // The policy admits exactly the inline script, byte for byte.
    const std::string script = between(page, "<script>", "</script>");
    EXPECT_EQ(script, "history.replaceState(null, '', '/');");
    const auto digest = sha256(script);
    // A script hash in a content security policy is the base64 form of the raw SHA-256 digest, not
    // of its hexadecimal text. It covers everything between the tags, so one added blank would
    // make the browser refuse the script.
    const std::string policy = "script-src 'sha256-" + base64_encode(std::span<const std::uint8_t>(digest)) + "'";
    EXPECT_NE(head.find(policy), std::string::npos) << head;
    EXPECT_NE(head.find("default-src 'none'"), std::string::npos);
    EXPECT_EQ(between(page, "<h1 id=\"result\">", "</h1>"), success ? "Вход подтверждён" : "Не удалось завершить вход");
    // The hint must be there after a success and absent after a failure; comparing with `success`
    // checks both.
    EXPECT_EQ(page.find("class=\"return-hint\"") != std::string::npos, success);
    // Nothing is loaded from elsewhere.
    EXPECT_EQ(page.find("src=\"http"), std::string::npos);
    EXPECT_EQ(page.find("url(http"), std::string::npos);
    std::size_t faces = 0;
    for (auto at = page.find("@font-face"); at != std::string::npos; at = page.find("@font-face", at + 1)) ++faces;
    EXPECT_EQ(faces, 4u);
  }
  // The language must match exactly: a regional tag, a language without a translation, an empty
  // string and a single letter all give the English page.
  for (const char* language : {"en-US", "de", "", "e"}) {
    const std::string page = sign_in_result_page(language, "auto", true);
    EXPECT_NE(page.find("<html lang=\"en\" data-theme=\"auto\">"), std::string::npos) << language;
    EXPECT_NE(page.find("Sign-in confirmed"), std::string::npos);
  }
  EXPECT_NE(sign_in_result_page("ko", "light", false).find("<html lang=\"ko\" data-theme=\"light\">"),
            std::string::npos);
  // A theme that is not one of the two is the browser's own choice, and never reaches the page as text.
  EXPECT_NE(sign_in_result_page("ru", "\"><script>", true).find("data-theme=\"auto\""), std::string::npos);
}

// A browser: connects to the return listener and records what it was answered.
struct Browser {
  // Guards `answers`, which the visiting threads fill.
  std::mutex mutex;
  std::vector<std::string> answers;
  std::vector<std::thread> threads;

  ~Browser() {
    // Destroying a thread that is still joinable ends the program, so those left over are joined
    // here. A test that joins them itself must clear the vector, because a second join throws.
    for (auto& t : threads) t.join();
  }

  // Sends each of `requests` on its own connection, one after the other, and reads the answers.
  void visit(std::uint16_t port, std::vector<std::string> requests) {
    // The visit runs on its own thread so that the hook can return and the sign-in can go on to
    // serve the connection. The requests are moved into the thread because visit returns before
    // they are sent.
    threads.emplace_back([this, port, requests = std::move(requests)] {
      for (const auto& request : requests) {
        auto answer = test::loopback_exchange(port, request);
        // A failed exchange ends the visit, so the requests after it are not sent and the number
        // of answers falls short.
        if (!answer) break;
        std::lock_guard lock(mutex);
        answers.push_back(std::move(*answer));
      }
    });
  }
};

// Plays the account site and the browser around one sign-in. `begin` stores the challenge and the
// listener's port, the open_browser hook sends requests to that port, and `poll` stores the
// redemption form. A test changes begin_answer_ or poll_answer_ before it starts the flow.
class BrowserSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestCa::trust();
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    auto client = core::make_account_api_client(site_->url("/ma/"));
    ASSERT_TRUE(client) << client.error().full_text();
    client_ = *client;
    // `begin` echoes the listener's port unless told otherwise.
    site_->route("POST", "/ma/launcher/begin", [this](const RecordedRequest& r) {
      auto form = r.form();
      std::lock_guard lock(mutex_);
      challenge_ = form["challenge"];
      port_ = static_cast<std::uint16_t>(std::stoi(form["return_port"]));
      nlohmann::json answer = begin_answer_;
      // A test that puts its own return_port into begin_answer_ keeps it, which is how a site that
      // does not echo the port is played.
      if (!answer.contains("return_port")) answer["return_port"] = port_;
      return Response::json(200, answer.dump());
    });
    site_->route("POST", "/ma/launcher/poll", [this](const RecordedRequest& r) {
      auto form = r.form();
      std::lock_guard lock(mutex_);
      // Kept so that a test can compare the redeemed code and verifier with what `begin` was
      // given.
      poll_form_ = form;
      return Response::json(200, poll_answer_.dump());
    });
  }

  // The requests are fixed before the listener's port is known. Tests whose requests name the port
  // therefore replace open_browser and build them inside the hook.
  SignInHooks hooks(std::vector<std::string> requests) {
    SignInHooks h;
    h.show_code = [this](std::string_view code) {
      std::lock_guard lock(mutex_);
      events_.push_back("code " + std::string(code));
    };
    h.open_browser = [this, requests = std::move(requests)](std::string_view url) -> Status {
      std::uint16_t port;
      {
        std::lock_guard lock(mutex_);
        events_.push_back("open " + std::string(url));
        // Read when the hook runs, because port_ is set only when the `begin` request arrives.
        port = port_;
      }
      browser_.visit(port, requests);
      return {};
    };
    return h;
  }

  Result<SignInResult> sign_in(SignInHooks h, CancellationToken token = {}) {
    // The language given here must come back in the result page, where a test looks for lang="uk".
    return rt_.block_on(browser_sign_in(client_, token, "uk", std::move(h)));
  }

  // Call it only after `begin` has stored the port, since port_ is 0 before that, and without
  // holding mutex_, which it locks itself and which is not recursive.
  std::string good_return() {
    std::lock_guard lock(mutex_);
    return request_for("/launcher/return/" + kId + "/" + kCode, {"Host: 127.0.0.1:" + std::to_string(port_)});
  }

  Runtime rt_{4};
  std::unique_ptr<HttpDouble> site_;
  AccountClient client_;
  // Guards the values that the site's handlers, the hooks and good_return share while a sign-in
  // runs.
  std::mutex mutex_;
  nlohmann::json begin_answer_ = {{"id", kId}, {"code", "QX-12"}};
  nlohmann::json poll_answer_ = {{"status", "complete"}, {"token", kToken}, {"account", {{"id", 42}}}};
  std::string challenge_;
  std::uint16_t port_ = 0;
  std::map<std::string, std::string> poll_form_;
  std::vector<std::string> events_;
  // Declared last and so destroyed first: its destructor joins the browser threads while the other
  // members still exist.
  Browser browser_;
};

TEST_F(BrowserSignIn, ForeignRequestsAreRefusedAndTheReturnIsRedeemed) {
  // The browser opens three connections: a foreign sign-in id, a silent one, and the return.
  // The hook fills the requests in once the port is known.
  SignInHooks h = hooks({});
  h.open_browser = [this](std::string_view url) -> Status {
    std::uint16_t port;
    {
      std::lock_guard lock(mutex_);
      events_.push_back("open " + std::string(url));
      port = port_;
    }
    const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
    // The empty string is the silent connection. Neither it nor the foreign id may end the wait,
    // or the third request would find no listener.
    browser_.visit(port, {request_for("/launcher/return/" + std::string(64, 'f') + "/" + kCode, {host}), "",
                          request_for("/launcher/return/" + kId + "/" + kCode, {host})});
    return {};
  };
  auto result = sign_in(std::move(h));
  ASSERT_TRUE(result) << result.error().full_text();
  EXPECT_EQ(result->session, kToken);
  EXPECT_EQ(result->account, (nlohmann::json{{"id", 42}}));

  // The code is shown before the browser opens, at the site's authorisation page.
  ASSERT_EQ(events_.size(), 2u);
  // The order matters to the user, who needs the code at hand when the site's page opens.
  EXPECT_EQ(events_[0], "code QX-12");
  EXPECT_EQ(events_[1], "open " + site_->url("/ma/launcher/authorize/" + kId));
  // The proof: the challenge is the digest of the verifier that only the redemption carries.
  EXPECT_EQ(poll_form_["id"], kId);
  EXPECT_EQ(poll_form_["return_code"], kCode);
  // `begin` carried only the digest, so the site can tell that the redemption comes from the
  // program that began the sign-in: nobody else holds the verifier.
  EXPECT_EQ(sha256_hex(poll_form_["verifier"]), challenge_);
  EXPECT_EQ(poll_form_["verifier"].size(), 64u);

  // A foreign sign-in and a connection that says nothing get 400; the return gets the page.
  for (auto& t : browser_.threads) t.join();
  // The threads are joined so that all answers are in before they are counted, and the vector is
  // cleared so that the destructor does not join them again.
  browser_.threads.clear();
  ASSERT_EQ(browser_.answers.size(), 3u);
  // One thread sends the requests one after the other, so the answers stand in the order of the
  // requests.
  EXPECT_EQ(browser_.answers[0], std::string(kBadRequestAnswer));
  EXPECT_EQ(browser_.answers[1], std::string(kBadRequestAnswer));
  EXPECT_TRUE(browser_.answers[2].starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_NE(browser_.answers[2].find("<html lang=\"uk\" data-theme=\"auto\">"), std::string::npos);
}

TEST_F(BrowserSignIn, RefusedRedemptionsEndTheFlowAndShowTheFailurePage) {
  const struct {
    nlohmann::json poll;
    const char* error;
  } rows[] = {
      {{{"status", "pending"}, {"token", kToken}}, "Вход не подтверждён"},
      {{{"status", "complete"}}, "Нет сессии"},
      {{{"status", "complete"}, {"token", std::string(64, 'A')}}, "Неверная сессия"},
  };
  // The rows share one fixture, so the poll answer, the threads and the answers are renewed for
  // each. The first row has a well-formed token, which shows that the status alone decides there.
  // In the last row only the capitals make the token wrong.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    poll_answer_ = row.poll;
    SignInHooks h = hooks({});
    h.open_browser = [this](std::string_view) -> Status {
      // Built inside the hook, when `begin` has already stored the port that the Host header must
      // name.
      browser_.visit(port_, {good_return()});
      return {};
    };
    auto result = sign_in(std::move(h));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.error);
    for (auto& t : browser_.threads) t.join();
    browser_.threads.clear();
    ASSERT_EQ(browser_.answers.size(), 1u);
    // The browser is answered even when the redemption fails, and it gets the failure page, so the
    // page is sent only once the outcome is known.
    EXPECT_TRUE(browser_.answers[0].starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
    browser_.answers.clear();
  }
}

TEST_F(BrowserSignIn, BadBeginAnswersStopBeforeTheBrowserOpens) {
  const struct {
    nlohmann::json begin;
    const char* error;
  } rows[] = {
      {{{"id", kId}, {"return_port", "1"}}, "Личный кабинет не поддерживает этот способ входа"},
      {{{"id", kId}, {"return_port", 1}}, "Личный кабинет не поддерживает этот способ входа"},
      {{{"code", "x"}}, "Нет идентификатора входа"},
      {{{"id", std::string(63, 'd')}}, "Некорректный идентификатор входа"},
  };
  // The first two rows give the same error for different reasons: the text "1" is not a number,
  // and the number 1 is not the listener's port. The last id is one character short of 64.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.error);
    begin_answer_ = row.begin;
    events_.clear();
    auto result = sign_in(hooks({}));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, row.error);
    // No event at all means that the code was not shown either, so the answer is checked before
    // both hooks.
    EXPECT_TRUE(events_.empty());
  }
}

TEST_F(BrowserSignIn, ABeginWithoutCodeShowsAnEmptyCodeAndCancellingEndsTheWait) {
  begin_answer_ = {{"id", kId}};
  CancellationToken token;
  SignInHooks h = hooks({});
  h.open_browser = [this, token](std::string_view) -> Status {
    std::lock_guard lock(mutex_);
    events_.push_back("open");
    // The lambda holds a copy of the token, and cancelling the copy also cancels the one given to
    // the flow.
    token.cancel();  // Ctrl+C while the browser is open
    return {};
  };
  auto result = sign_in(std::move(h), token);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Вход отменён");
  // A missing code is no error: show_code is still called, with empty text, which leaves only the
  // prefix "code " here.
  EXPECT_EQ(events_, (std::vector<std::string>{"code ", "open"}));
  // The single request is `begin`; a cancelled wait must not go on to `poll`.
  EXPECT_EQ(site_->requests().size(), 1u);  // no redemption
}

TEST(ConsoleSignIn, ASessionFromStandardInputIsCheckedAndNeverSentHere) {
  Runtime rt(2);
  // A client without an address is enough, because a session read from standard input is checked
  // by its form alone.
  AccountClient unused;
  const struct {
    Result<std::string> line;
    const char* error;
  } rows[] = {
      {std::string(64, 'a'), nullptr},
      {std::string(32, 'a') + std::string(32, 'A'), "Неверная сессия МА"},
      {std::string(63, 'a'), "Неверная сессия МА"},
      {fail("Не хватает данных stdin"), "Не хватает данных stdin"},
  };
  // A null error marks the row that must pass. The next two break the form, by capitals and by
  // length, and in the last one the reading itself fails, so its error must come through
  // unchanged.
  for (const auto& row : rows) {
    ConsoleSignIn options;
    options.session_from_stdin = true;
    std::string prompt;
    options.read_console = [&](std::string_view p) -> Result<std::string> {
      prompt = p;
      return row.line;
    };
    options.open_browser = [](std::string_view) -> Status {
      // Opening a browser would mean that the normal sign-in had started in spite of
      // session_from_stdin.
      ADD_FAILURE() << "no browser";
      return {};
    };
    auto result = rt.block_on(browser_sign_in_cli(options, unused, {}));
    EXPECT_EQ(prompt, "Сессия МА: ");
    if (row.error) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message, row.error);
    } else {
      ASSERT_TRUE(result) << result.error().full_text();
      EXPECT_EQ(result->session, *row.line);
      // The account stays null because nothing was asked of the site; a caller that needs it has
      // to fetch the profile.
      EXPECT_TRUE(result->account.is_null());
    }
  }
}

}  // namespace
}  // namespace tarnell::account
