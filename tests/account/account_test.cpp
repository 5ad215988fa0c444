/*
 * Exercises the account client over TLS against a local HTTP double. Each test registers replies
 * under the double's /ma/launcher/ paths, runs the coroutine to its end on the fixture's runtime,
 * and then checks the result or the requests that the double recorded. The first tests use the
 * general call and fix its wire form, its error mapping and its size limit. The later ones use the
 * config, profile and sign-out helpers and fix what each makes of an answer. Errors are compared
 * by message and, for refusals by the service, by the status and code carried in ApiError.
 */
#include <gtest/gtest.h>

#include "account/account.hpp"
#include "account/account_actions.hpp"
#include "doubles/http_double.hpp"

namespace tarnell::account {
namespace {

using test::HttpDouble;
using test::Response;

// A well-formed session: 64 lowercase hexadecimal characters. The tests derive bad ones from it by
// changing one character or the length.
const std::string kSession(64, 'a');

// Server, client and runtime are made anew for each test, so routes and recorded requests do not
// carry over. A failed ASSERT in SetUp keeps the test body from running with an empty client.
class MasterAccountCall : public ::testing::Test {
 protected:
  void SetUp() override {
    test::TestCa::trust();
    server_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    auto client = core::make_account_api_client(server_->url("/ma"));
    ASSERT_TRUE(client) << client.error().full_text();
    client_ = *client;
  }

  // The form decides the method: without one the call is a GET, and with one, even an empty one,
  // it is a POST.
  Result<nlohmann::json> call(std::string_view action, std::optional<std::string_view> session = std::nullopt,
                              std::optional<core::Form> form = std::nullopt) {
    return rt_.block_on(call_master_account(client_, token_, action, session, form));
  }

  Runtime rt_{2};
  std::unique_ptr<HttpDouble> server_;
  AccountClient client_;
  CancellationToken token_;
};

TEST_F(MasterAccountCall, RefusesBadActionsAndSessionsBeforeSending) {
  // The first three would change the path, the query or the fragment of the address; the last is
  // not valid UTF-8.
  for (const char* action : {"config/x", "config?x=1", "config#x", "\xff"}) {
    SCOPED_TRACE(action);
    auto r = call(action);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Недопустимое действие МА");
  }
  std::string upper = kSession;
  upper[10] = 'A';
  // One capital letter in an otherwise good session is enough for refusal, and lengths 63 and 65
  // enclose the only accepted length, 64.
  for (const std::string& s : {upper, std::string(63, 'a'), std::string(65, 'a')}) {
    auto r = call("profile", s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Некорректная сессия");
  }
  // Checked after both loops, so it proves that none of the bad values led to a request.
  EXPECT_EQ(server_->request_count(), 0u);
}

TEST_F(MasterAccountCall, WireFormOfGetAndPost) {
  server_->route("*", "/ma/launcher/profile", Response::json(200, R"({"account":{"id":7}})"));
  server_->route("*", "/ma/launcher/logout", Response::json(200, "{}"));
  // The correlation value is set on the client, not passed to the call, and must come out as a
  // header of the request.
  client_.api.correlation = "0123456789abcdef0123456789abcdef";
  auto profile = call("profile", kSession);
  ASSERT_TRUE(profile) << profile.error().full_text();
  EXPECT_EQ((*profile)["account"]["id"], 7);
  // An empty form still makes a POST: the body is empty but the form content type is sent.
  auto logout = call("logout", kSession, core::Form{});
  ASSERT_TRUE(logout);
  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSession);
  EXPECT_EQ(seen[0].header("X-Tarnell-Correlation"), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[1].form().count("session"), 0u);  // the session never travels as a field
}

// The rules behind the table: an "error" member makes even a 200 a refusal, also when it is null.
// A known code is kept and becomes the text. Otherwise a 401 gives sessionExpired and other
// failures give accountUnavailable. The word sessionExpired in a body with status 500 is not a
// known code and does not end the session.
TEST_F(MasterAccountCall, MapsRepliesToAnswersOrApiErrors) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    bool ok;
    std::optional<std::string> code;
    const char* text;
  };
  const Case cases[] = {
      {"object", 200, R"({"account":1})", true, std::nullopt, ""},
      {"array", 200, R"([1,2])", true, std::nullopt, ""},
      {"error-null-with-code", 200, R"({"error":null,"code":"accountTaken"})", false, "accountTaken", "accountTaken"},
      {"error-member", 200, R"({"error":"x"})", false, std::nullopt, "accountUnavailable"},
      {"html-401", 401, "<html>login</html>", false, std::nullopt, "sessionExpired"},
      {"empty-200", 200, "", false, std::nullopt, "accountUnavailable"},
      {"unknown-code-500", 500, R"({"code":"somethingElse"})", false, std::nullopt, "accountUnavailable"},
      {"session-expired-code", 500, R"({"code":"sessionExpired"})", false, std::nullopt, "accountUnavailable"},
      {"denied-403", 403, R"({"code":"clientAccessDenied"})", false, "clientAccessDenied", "clientAccessDenied"},
      {"code-not-string", 400, R"({"code":5})", false, std::nullopt, "accountUnavailable"},
      {"mismatch-401", 401, R"({"code":"passwordMismatch"})", false, "passwordMismatch", "passwordMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The row's name serves as the action and so as the last part of the path, which gives each
    // row a route of its own.
    server_->route("*", std::string("/ma/launcher/") + c.name, Response::json(c.status, c.body));
    auto r = call(c.name, kSession, core::Form{{"server", "1"}});
    ASSERT_EQ(static_cast<bool>(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, nlohmann::json::parse(c.body));
      continue;
    }
    auto api = core::ApiError::from_error(r.error());
    ASSERT_TRUE(api) << r.error().full_text();
    // The status is kept as received even when the body was unusable: the row empty-200 fails and
    // still reports 200.
    EXPECT_EQ(api->status, c.status);
    EXPECT_EQ(api->code, c.code);
    EXPECT_EQ(r.error().message, c.text);
  }
}

// Seven codes times five statuses: the code wins over the status each time, so a 401 with
// accountTaken does not turn into sessionExpired, and a 200 does not turn into success.
TEST_F(MasterAccountCall, EachKnownServiceCodeIsKeptAndItsTextShown) {
  for (const char* code : {"accountTaken", "passwordMismatch", "operationPending", "operationConflict",
                           "invalidGameAccount", "accountUnavailable", "clientAccessDenied"}) {
    SCOPED_TRACE(code);
    for (int status : {200, 400, 401, 409, 503}) {
      const std::string body = nlohmann::json{{"error", "refused"}, {"code", code}}.dump();
      server_->route("POST", "/ma/launcher/createaccount", Response::json(status, body));
      auto r = call("createaccount", kSession, core::Form{});
      ASSERT_FALSE(r);
      auto api = core::ApiError::from_error(r.error());
      ASSERT_TRUE(api);
      EXPECT_EQ(api->status, status);
      EXPECT_EQ(api->code, code);
      EXPECT_EQ(r.error().message, code);
    }
  }
  // Codes are compared exactly.
  server_->route("POST", "/ma/launcher/createaccount", Response::json(400, R"({"code":"AccountTaken"})"));
  // The differing capital makes the code unknown, so the call still fails but carries no code.
  auto r = call("createaccount", kSession, core::Form{});
  ASSERT_FALSE(r);
  EXPECT_FALSE(core::ApiError::from_error(r.error())->code);
}

TEST_F(MasterAccountCall, AnswerCapIsExactly64KiB) {
  // A JSON string of exactly the cap, and one byte more.
  std::string exact = "\"" + std::string(kAnswerCap - 2, 'x') + "\"";
  server_->route("GET", "/ma/launcher/exact", Response::json(200, exact));
  // The added blank leaves the JSON valid, so only the length can be the reason for refusal. In
  // the first answer, two quotes and kAnswerCap - 2 letters make exactly the cap.
  server_->route("GET", "/ma/launcher/over", Response::json(200, exact + " "));
  auto ok = call("exact");
  ASSERT_TRUE(ok) << ok.error().full_text();
  auto over = call("over");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "Ответ слишком большой");
}

TEST_F(MasterAccountCall, ConfigProfileAndSignOut) {
  server_->route("GET", "/ma/launcher/config", Response::json(200, R"({"methods":["browser"],"x":{"y":null}})"));
  server_->route("GET", "/ma/launcher/profile", Response::json(200, R"({"account":{"id":7,"name":"a"},"other":1})"));
  server_->route("POST", "/ma/launcher/logout", Response::json(200, "{}"));
  auto config = rt_.block_on(fetch_auth_config(client_, token_));
  ASSERT_TRUE(config) << config.error().full_text();
  // The configuration comes back whole, with members the client does not know and with nulls,
  // whereas the profile call returns only the "account" member.
  EXPECT_EQ(*config, nlohmann::json::parse(R"({"methods":["browser"],"x":{"y":null}})"));
  auto profile = rt_.block_on(fetch_profile(client_, token_, kSession));
  ASSERT_TRUE(profile) << profile.error().full_text();
  EXPECT_EQ(*profile, nlohmann::json::parse(R"({"id":7,"name":"a"})"));
  EXPECT_TRUE(rt_.block_on(sign_out(client_, token_, kSession)));

  auto seen = server_->requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_FALSE(seen[0].header("Authorization")) << "config is asked without the session";
  EXPECT_EQ(seen[1].header("Authorization"), "Bearer " + kSession);
  EXPECT_EQ(seen[2].method, "POST");
  EXPECT_EQ(seen[2].body, "");
  EXPECT_EQ(seen[2].header("Authorization"), "Bearer " + kSession);

  // A profile answer without the member, or one that is no object, names no account.
  for (const char* body : {R"({"other":1})", R"([{"id":7}])", R"("text")"}) {
    SCOPED_TRACE(body);
    server_->route("GET", "/ma/launcher/profile", Response::json(200, body));
    auto none = rt_.block_on(fetch_profile(client_, token_, kSession));
    ASSERT_TRUE(none) << none.error().full_text();
    // Such an answer is a success holding null and not an error, so callers must test for null
    // before they read the account.
    EXPECT_TRUE(none->is_null());
  }
  // The end of the session is an ApiError of status 401 that the caller can read.
  server_->route("GET", "/ma/launcher/profile", Response::text(401, "<html>expired</html>", "text/html"));
  auto expired = rt_.block_on(fetch_profile(client_, token_, kSession));
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, "sessionExpired");
  // The body is HTML, so the status alone must tell that the session ended.
  EXPECT_EQ(core::ApiError::from_error(expired.error())->status, 401);
  // Signing out reports a refusal, for the log only.
  server_->route("POST", "/ma/launcher/logout", Response::json(500, "{}"));
  EXPECT_FALSE(rt_.block_on(sign_out(client_, token_, kSession)));
}

TEST_F(MasterAccountCall, AnswersAreReadStrictly) {
  const struct {
    const char* action;
    std::string body;
    const char* error;
  } rows[] = {
      // A member named twice, at the top or deeper down.
      {"profile", R"({"account":{"id":1},"account":{"id":2}})", "Некорректный ответ JSON"},
      {"profile", R"({"account":{"id":1,"id":2}})", "Некорректный ответ JSON"},
      {"config", R"({"a":1,"b":{"c":[{"d":1,"d":1}]}})", "Некорректный ответ JSON"},
      // Bytes after the value, or no JSON at all: the site's answer is unusable (no code).
      {"profile", R"({"account":{"id":1}} {})", "accountUnavailable"},
      {"config", R"({"a":1}x)", "accountUnavailable"},
      {"config", R"({"a":)", "accountUnavailable"},
      {"config", std::string(300, '[') + std::string(300, ']'), "accountUnavailable"},  // nesting bound
  };
  // A repeated member gets an error of its own because nlohmann::json by default accepts it and
  // would quietly choose one value. The 300 nested brackets are well-formed JSON, so that row
  // fails through depth and not through syntax.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.body);
    server_->route("GET", std::string("/ma/launcher/") + row.action, Response::json(200, row.body));
    // The helpers differ in their arguments: the profile needs the session, the configuration goes
    // without it.
    auto r = std::string_view(row.action) == "profile" ? rt_.block_on(fetch_profile(client_, token_, kSession))
                                                       : rt_.block_on(fetch_auth_config(client_, token_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, row.error) << r.error().full_text();
  }
}

}  // namespace
}  // namespace tarnell::account
