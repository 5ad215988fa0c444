// The coordinator client against an HTTP double: address rules, headers, statuses and their
// retry class, redirects, body limits and TLS trust.

#include <gtest/gtest.h>

#include "common/env_guard.hpp"
#include "common/stream_service_addresses.hpp"
#include "coordinator_client.hpp"
#include "doubles/http_double.hpp"
#include "errors.hpp"
#include "stream_host/host_helpers.hpp"

namespace zep {
namespace {

using tarnell::test::HttpDouble;
using tarnell::test::Response;

// Sixty-four lower-case hex digits, the form the client accepts; the same digits in upper case are
// refused below.
const std::string kToken(64, 'c');

using test::error_of;

// error_of gives an empty string when nothing is thrown, which is how the accepted addresses are
// checked.
TEST(CoordinatorClient, AcceptsOnlyHttpsOrLoopbackHttpRootAddresses) {
  for (const char* good : {"https://coordinator.example:8443/", "https://coordinator.example", "http://127.0.0.1:8080",
                           "http://127.0.0.1:8080/", "http://[::1]:8080"}) {
    EXPECT_EQ(error_of([&] { CoordinatorClient c(good); }), "") << good;
  }
  CoordinatorClient secure("https://coordinator.example:8443/");
  EXPECT_TRUE(secure.secure());
  // The origin loses the trailing slash but keeps the port, so a request path that starts with a
  // slash can be appended to it. An IPv6 host keeps its brackets.
  EXPECT_EQ(secure.origin(), "https://coordinator.example:8443");
  CoordinatorClient plain("http://127.0.0.1:8080");
  EXPECT_FALSE(plain.secure());
  EXPECT_EQ(CoordinatorClient("http://[::1]:8080").origin(), "http://[::1]:8080");
  // Plain HTTP needs a literal loopback address: the name localhost is refused, and so is ::2,
  // which is not loopback. The HTTPS rows fail on user information, a path, a query or a fragment.
  for (const char* unsafe :
       {"http://localhost:8080", "http://coordinator.example", "https://u@coordinator.example",
        "https://u:p@coordinator.example", "https://coordinator.example/v1", "https://coordinator.example/?a=1",
        "https://coordinator.example/#x", "ftp://127.0.0.1/", "http://[::2]:8080"}) {
    EXPECT_EQ(error_of([&] { CoordinatorClient c(unsafe); }), "Unsafe service URL") << unsafe;
  }
  // An empty address has an error text of its own, apart from the one for a well-formed address
  // that breaks a rule.
  EXPECT_EQ(error_of([] { CoordinatorClient c(""); }), "Invalid service URL");
}

// The table is shared with the tests of the launcher's side, so a rule changed in one place alone
// shows up as a failing row.
TEST(CoordinatorClient, JudgesAddressesAsTheLaunchersStreamConfigurationDoes) {
  for (const auto& row : tarnell::test::kStreamServiceAddresses) {
    EXPECT_EQ(error_of([&] { CoordinatorClient c(row.address); }), row.accepted ? "" : "Unsafe service URL")
        << row.address;
  }
}

TEST(CoordinatorClient, SendsTheFixedHeadersAndRefusesAMalformedTokenBeforeSending) {
  HttpDouble server;
  server.route("*", "/v1/x", Response::json(200, R"({"ok":true})"));
  CoordinatorClient client(server.base_url());
  // The keys are given as b, a but sent as a, b, because nlohmann::json keeps object keys sorted.
  // The body is compact and the é goes out as raw UTF-8, not as an escape.
  EXPECT_EQ(client.request("POST", "/v1/x", kToken, nlohmann::json{{"b", 1}, {"a", "é"}}),
            (nlohmann::json{{"ok", true}}));
  // The query is not part of the route: the double still matches /v1/x and records "after=0"
  // separately. A request without a body carries the same Content-Type header.
  EXPECT_EQ(client.request("GET", "/v1/x?after=0", kToken, std::nullopt), (nlohmann::json{{"ok", true}}));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const auto& r : seen) {
    EXPECT_EQ(r.header("Authorization"), "Bearer " + kToken);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Zep Stream/0.2");
  }
  EXPECT_EQ(seen[0].body, "{\"a\":\"é\",\"b\":1}");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].query, "after=0");

  std::string upper(64, 'C');
  EXPECT_EQ(error_of([&] { client.request("GET", "/v1/x", upper, std::nullopt); }), "Invalid host credential");
  // Still the two requests from above, so the bad token was refused before anything was sent.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(CoordinatorClient, ClassifiesStatusesAndNeverFollowsRedirects) {
  HttpDouble server;
  CoordinatorClient client(server.base_url());
  server.route("*", "/target", Response::json(200, "{}"));
  for (int status : {408, 429, 500, 502, 503, 400, 401, 403, 404, 409, 302}) {
    Response r = status == 302 ? Response::redirect(302, server.url("/target")) : Response::json(status, "{}");
    // Setting the route again replaces the answer of the previous round.
    server.route("*", "/s", r);
    try {
      client.request("POST", "/s", kToken, nlohmann::json::object());
      ADD_FAILURE() << status;
    } catch (const CoordinatorError& e) {
      EXPECT_EQ(std::string(e.what()), "Zep coordinator HTTP " + std::to_string(status));
      EXPECT_EQ(e.status(), status);
      // Of the statuses tried, 408, 429 and the 5xx ones may be retried. The 302 is an error like
      // the others and is not retried.
      EXPECT_EQ(e.retryable(), status == 408 || status == 429 || status >= 500) << status;
    }
  }
  // The target would have answered 200, so a followed redirect would show up here as well as in
  // the missing exception.
  for (const auto& r : server.requests()) EXPECT_NE(r.path, "/target");
}

TEST(CoordinatorClient, ReadsBodiesUpToTheLimit) {
  HttpDouble server;
  CoordinatorClient client(server.base_url());
  // The brackets and quotes take 4 bytes, so the body is exactly 262144 bytes long and the string
  // inside it 262140. The extra space in the next route is harmless JSON but makes 262145 bytes,
  // one over the limit.
  std::string exact = "[\"" + std::string(262144 - 4, 'x') + "\"]";
  server.route("*", "/exact", Response::json(200, exact));
  server.route("*", "/over", Response::json(200, exact + " "));
  server.route("*", "/empty", Response::json(200, ""));
  server.route("*", "/bad", Response::json(200, "{"));
  EXPECT_EQ(client.request("GET", "/exact", kToken, std::nullopt).at(0).get<std::string>().size(), 262140u);
  EXPECT_EQ(error_of([&] { client.request("GET", "/over", kToken, std::nullopt); }), "HTTP response too large");
  // An empty body is read as an empty object, so callers need no special case for it.
  EXPECT_EQ(client.request("GET", "/empty", kToken, std::nullopt), nlohmann::json::object());
  // Malformed JSON comes out as the parser's own exception, not as a CoordinatorError, so a caller
  // that catches just the latter will not see it.
  EXPECT_THROW(client.request("GET", "/bad", kToken, std::nullopt), nlohmann::json::parse_error);
  // Still usable after the failures.
  EXPECT_EQ(client.request("GET", "/empty", kToken, std::nullopt), nlohmann::json::object());
}

TEST(CoordinatorClient, TransportFailuresCarryStatusZeroAndTheirRetryClass) {
  std::uint16_t closed_port;
  {
    // The double is started to get a free port and destroyed at the end of the block, so nothing
    // listens there and the connection is refused.
    HttpDouble gone;
    closed_port = gone.port();
  }
  CoordinatorClient refused("http://127.0.0.1:" + std::to_string(closed_port));
  try {
    refused.request("GET", "/", kToken, std::nullopt);
    ADD_FAILURE();
  } catch (const CoordinatorError& e) {
    EXPECT_EQ(std::string(e.what()), "Zep coordinator unavailable");
    // Status 0 means that no HTTP answer came at all.
    EXPECT_EQ(e.status(), 0);
    EXPECT_TRUE(e.retryable());
  }
  // A certificate that the system's roots do not trust is not retried.
  HttpDouble tls({.tls = true});
  tls.route("*", "/", Response::json(200, "{}"));
  // Removes the variable before the client is made, so that the double's certificate is checked
  // without the test's own authority.
  tarnell::test::EnvGuard no_test_ca("SSL_CERT_FILE", std::nullopt);
  CoordinatorClient untrusted(tls.base_url());
  try {
    untrusted.request("GET", "/", kToken, std::nullopt);
    ADD_FAILURE();
  } catch (const CoordinatorError& e) {
    EXPECT_EQ(std::string(e.what()), "Zep coordinator unavailable");
    // The text is the same as for the refused connection; the retry class alone tells the two
    // failures apart.
    EXPECT_FALSE(e.retryable());
  }
}

}  // namespace
}  // namespace zep
