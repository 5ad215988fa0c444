// The site content with the server status, and the page's report commands, through the
// functions and commands that the page and the periodic task run.

#include <gtest/gtest.h>

#include <algorithm>

#include "diagnostics/diagnostics.hpp"
#include "release/release_server_helpers.hpp"
#include "session/live_account_test_fixture.hpp"
#include "session/live_client_release.hpp"

namespace tarnell::session {
namespace {

using test::RecordedRequest;
using test::Response;

// Serves the site and the status address from the one server `site` and the releases from a server
// of their own, so a test can count site requests and release pointer requests separately. The
// answers set up here are all good ones; a test replaces a route or an address to make a single
// step fail.
class ContentFixture : public AccountFixture {
 public:
  ContentFixture() {
    host.config.siteUrl = site.url("/web/");
    host.config.statusUrl = site.url("/status.json");
    site.route("*", "/web/api/content", Response::json(200, kFeed));
    site.route("*", "/status.json", Response::json(200, R"({"state":"online","online":1234})"));
    host.release_key = test::release_public_key();
    host.config.releaseUrl = releases.source();
    releases.publish(publication);
    // The release this run already holds: the check finds it current and sends nothing itself.
    host.services->accepted_pointer.set(std::make_shared<const release::Pointer>(publication.pointer));
  }

  // Runs the whole refresh to its end, so the recorded messages and the servers' counts can be
  // read as soon as it returns.
  Status refresh() { return block(refresh_site_content(platform::App{}, host)); }
  // The release refresh asks the release source for its pointer.
  std::size_t release_refreshes() const { return releases.pointer_requests(); }

  // The title holds markup: comparing the message with the parsed feed fails if the launcher
  // escapes or drops it on the way to the page.
  static constexpr const char* kFeed = R"({"news":[{"title":"<img src=x onerror=alert(1)>"}],"settings":{}})";
  test::ReleaseServer releases;
  test::Publication publication = test::make_publication(1);
};

TEST_F(ContentFixture, FeedAndStatusReachThePageAsReceivedThenTheState) {
  ASSERT_TRUE(refresh());
  EXPECT_EQ(types(), (std::vector<std::string>{"content", "serverStatus", "state"}));
  EXPECT_EQ(recorder.last("content"),
            (nlohmann::json{{"siteUrl", host.config.siteUrl}, {"payload", nlohmann::json::parse(kFeed)}}));
  EXPECT_EQ(recorder.last("serverStatus"), (nlohmann::json{{"state", "online"}, {"online", 1234}}));
  // Holding the current release does not save the question: the run still asks for the pointer
  // once.
  EXPECT_EQ(release_refreshes(), 1u);
  for (const char* path : {"/web/api/content", "/status.json"}) {
    auto r = last_request(path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->method, "GET");
    EXPECT_FALSE(r->header("Authorization"));
  }
}

TEST_F(ContentFixture, EachFetchFailsOnItsOwnAndTheRunGoesOn) {
  // An empty `status_url` means no status address is configured. `status_sent` is empty when no
  // serverStatus message may appear at all, which differs from a message whose state is unknown.
  struct Case {
    const char* name;
    Response feed;
    Response status;
    std::string status_url;
    std::vector<std::string> types;
    std::optional<nlohmann::json> status_sent;
  };
  // clang-format off
  const Case cases[] = {
      {"feed-503", Response::json(503, "{}"), Response::json(200, R"({"state":"offline"})"), "/status.json",
       {"contentUnavailable", "serverStatus", "state"}, nlohmann::json{{"state", "offline"}}},
      {"feed-not-json", Response::text(200, "<html>"), Response::json(200, "{}"), "/status.json",
       {"contentUnavailable", "serverStatus", "state"}, nlohmann::json::object()},
      {"status-not-json", Response::json(200, "{}"), Response::text(200, "up"), "/status.json",
       {"content", "serverStatus", "state"}, nlohmann::json{{"state", "unknown"}}},
      {"status-too-large", Response::json(200, "{}"), Response::json(200, std::string(65'537, ' ') + "{}"),
       "/status.json", {"content", "serverStatus", "state"}, nlohmann::json{{"state", "unknown"}}},
      {"no-status", Response::json(200, "{}"), Response::json(200, "{}"), "", {"content", "state"}, std::nullopt},
  };
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    site.route("*", "/web/api/content", c.feed);
    site.route("*", "/status.json", c.status);
    // The empty case has to reach the configuration as an empty string, not as an address built
    // from one.
    host.config.statusUrl = c.status_url.empty() ? "" : site.url(c.status_url);
    // `types()` lists what was recorded since the last clear, so the messages of the previous case
    // must go first.
    recorder.messages.clear();
    // A failed feed or status is told to the page by its own message and never becomes the result
    // of the run.
    ASSERT_TRUE(refresh());
    EXPECT_EQ(types(), c.types);
    // A body that is not JSON gives unknown, while an empty object is passed on as it came. In
    // status-too-large, 65,537 spaces and two braces make 65,539 bytes of valid JSON, so only the
    // size can be the reason for unknown.
    EXPECT_EQ(recorder.last("serverStatus"), c.status_sent);
  }
}

TEST_F(ContentFixture, AnEmptySiteAddressSendsNothingAndABadOneStopsTheRun) {
  host.config.siteUrl = "";
  // No site address counts as success, and not even the state is sent. The status address is still
  // set here, so it too depends on the site address.
  ASSERT_TRUE(refresh());
  EXPECT_TRUE(types().empty());
  // The address is refused for its plain http before anything is fetched; the status address,
  // which is still good, is not asked either.
  host.config.siteUrl = "http://example.com/";
  auto r = refresh();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, core::kHttpsRequired);
  EXPECT_TRUE(types().empty());
  // Both counts cover the two runs together, the empty address and the refused one.
  EXPECT_EQ(site.request_count(), 0u);
  EXPECT_EQ(release_refreshes(), 0u);
}

TEST_F(ContentFixture, TheSignedInProfileIsRefreshedAndA401EndsTheSession) {
  // With a session in the slot the run gains a profile step, whose account message comes between
  // the server status and the state.
  host.services->session_slot.set(kSession);
  ASSERT_TRUE(refresh());
  EXPECT_EQ(types(), (std::vector<std::string>{"content", "serverStatus", "account", "state"}));
  EXPECT_EQ(host.state->with([](LauncherState& s) { return s.account_profile; }), profile_account);
  site.route("*", "/ma/launcher/profile", Response::json(401, "{}"));
  recorder.messages.clear();
  ASSERT_TRUE(refresh());
  // The 401 adds a notice and a second state to the sequence of a good run, and the run itself
  // still succeeds.
  EXPECT_EQ(types(), (std::vector<std::string>{"content", "serverStatus", "account", "state", "notice", "state"}));
  EXPECT_EQ(recorder.last("notice"), (nlohmann::json{{"key", "notice.sessionExpired"}, {"level", "info"}}));
  EXPECT_FALSE(host.services->session_slot.get());
}

TEST_F(ContentFixture, AFailedReleaseRefreshIsTheResult) {
  releases.serve_pointer(Response::json(503, "{}"));
  auto r = refresh();
  ASSERT_FALSE(r);
  // The content and the status had already gone out when the release step failed; the closing
  // state is not sent.
  EXPECT_EQ(types(), (std::vector<std::string>{"content", "serverStatus"}));
  // The release refresh's own error, unchanged.
  host.services->release_check_time.set(std::nullopt);
  // With the check time cleared, this direct call asks the source again: one pointer request from
  // the refresh and one from here make the 2 counted below.
  Status release = block(refresh_client_release(platform::App{}, host));
  ASSERT_FALSE(release);
  EXPECT_EQ(r.error().full_text(), release.error().full_text());
  EXPECT_EQ(release_refreshes(), 2u);
}

// ---- the page's error reports ----

class ReportFixture : public AccountFixture {
 public:
  ReportFixture() {
    host.config.testDiagnostics = true;
    host.config.diagnosticsUrl = site.url("/diagnostics/ingest");
    // Answers with the id taken from the uploaded body, because the ids are made at run time and a
    // fixed reply could not name them.
    site.route("*", "/diagnostics/ingest", [](const RecordedRequest& r) {
      auto body = nlohmann::json::parse(r.body);
      return Response::json(200, nlohmann::json{{"accepted", body["id"]}}.dump());
    });
  }

  // Stores one report as the launcher's recorder does and returns its id.
  std::string stored_report() {
    // This client is local to the helper, so the command under test can find the report only
    // through the files in this folder and the id returned.
    auto client =
        diagnostics::new_report_client(host.data_folder / "diagnostics" / "live", host.config.diagnosticsUrl, false);
    EXPECT_TRUE(client) << client.error().full_text();
    diagnostics::Context context{std::string(32, 'c'), "2.1.21", "", "", "windows", "x86", "uk", std::nullopt};
    diagnostics::ReportRequest request{context, "launcher", "operation", "NATIVE_ERROR", "Ошибка", "", false};
    auto id = diagnostics::record_diagnostic_report(*client, request);
    // Two layers are checked: the call can fail, and a call that succeeded can still hold no id.
    EXPECT_TRUE(id && *id);
    return id && *id ? **id : std::string();
  }
};

TEST_F(ReportFixture, ARequestedReportIsUploadedAndTheAnswerSaysSo) {
  const std::string id = stored_report();
  run({{"command", "sendDiagnostic"}, {"id", id}});
  EXPECT_EQ(types(), (std::vector<std::string>{"diagnosticSent"}));
  EXPECT_EQ(recorder.last("diagnosticSent"), (nlohmann::json{{"id", id}, {"sent", true}}));
  // A single request shows that storing the report uploaded nothing and that the command sent it
  // once.
  EXPECT_EQ(site.request_count(), 1u);
}

TEST_F(ReportFixture, AnUploadThatCannotHappenAnswersNotSentWithoutANotice) {
  struct Case {
    const char* name;
    // JSON and not a string, so that a case can send a number, as id-not-text does with 17.
    nlohmann::json id;
    bool standalone;
    std::string receiver;
  };
  const Case cases[] = {
      {"bad-id", "ABC", false, "/diagnostics/ingest"},
      {"id-not-text", 17, false, "/diagnostics/ingest"},
      {"no-receiver", std::string(32, 'f'), true, ""},
      {"receiver-with-query", std::string(32, 'f'), false, "/diagnostics/ingest?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.config.standalone = c.standalone;
    host.config.diagnosticsUrl = c.receiver.empty() ? "" : site.url(c.receiver);
    // Drops the client the services hold, so that each case is answered under its own `standalone`
    // and receiver address.
    host.services->report_client.reset();
    recorder.messages.clear();
    run({{"command", "sendDiagnostic"}, {"id", c.id}});
    EXPECT_EQ(types(), (std::vector<std::string>{"diagnosticSent"}));
    // A text id comes back as it was sent, even the malformed "ABC"; an id that is not text comes
    // back as an empty string.
    const std::string echoed = c.id.is_string() ? c.id.get<std::string>() : "";
    EXPECT_EQ(recorder.last("diagnosticSent"), (nlohmann::json{{"id", echoed}, {"sent", false}}));
  }
  EXPECT_EQ(site.request_count(), 0u);
}

TEST_F(ReportFixture, AScriptErrorOfThePageGoesToTheReportsAndNothingIsSent) {
  run({{"command", "diagnostic"}, {"message", "TypeError: x is undefined"}, {"stack", "at launcher.js:1"}});
  // A message that is not text and a missing stack still make a report, with both fields empty.
  run({{"command", "diagnostic"}, {"message", 5}});
  std::vector<std::vector<std::string>> calls;
  for (const auto& report : test::stored_reports(host)) calls.push_back({report.stage, report.message, report.details});
  // Makes the comparison independent of the order in which reports are read back; descending order
  // puts the report with text before the empty one.
  std::ranges::sort(calls, std::greater<>());
  EXPECT_EQ(calls, (std::vector<std::vector<std::string>>{
                       {"javascript", "TypeError: x is undefined", "at launcher.js:1"}, {"javascript", "", ""}}));
  EXPECT_TRUE(types().empty());
  EXPECT_FALSE(last_request("/diagnostics/ingest"));
}

}  // namespace
}  // namespace tarnell::session
