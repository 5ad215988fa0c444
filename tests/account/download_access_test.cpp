// Download permits of the closed channel: the scope of the channel's sources, the site's answer,
// and the one cached permit that concurrent downloads share.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "account/download_access.hpp"
#include "doubles/http_double.hpp"

namespace tarnell::account {
namespace {

using namespace std::chrono_literals;
using test::HttpDouble;
using test::RecordedRequest;
using test::Response;

// Sent to the account site as the bearer token; the tests compare the recorded Authorization
// header with "Bearer " plus this text.
const std::string kSession(64, 'c');
// 60 + 4 = 64 characters, the shortest permit the answer table accepts (63 is refused). The tail
// puts "-", "_" and "." into it, so the happy paths also cover the permitted punctuation.
const std::string kPermit = std::string(60, 'P') + "-_.9";

// The origin (scheme, host, port) has to match, and the path has to lie under the source's path in
// both readings, with escapes decoded and with "%2F" left as plain text. For example,
// "/other%2f..%2freleases/x" decodes to "/releases/x", which is inside, but undecoded it still
// starts with "/other", so the result is false.
TEST(DownloadPermitScope, SameOriginAndPathPrefixOnly) {
  const struct {
    const char* address;
    const char* source;
    // Expected result for the pair. Rows that expect true are as important as the refusals:
    // harmless escapes such as "%61" for "a", or a "%2e%2e" that stays within the folder, must not
    // block a download.
    bool inside;
  } rows[] = {
      {"https://cdn.example/releases/blocks/ab", "https://cdn.example/releases/", true},
      {"https://cdn.example/releases/latest.json", "https://cdn.example/releases/", true},
      {"https://cdn.example:443/releases/x", "https://cdn.example/releases/", true},  // the default port
      {"https://cdn.example/other/x", "https://cdn.example/releases/", false},
      {"https://cdn.example:8443/releases/x", "https://cdn.example/releases/", false},
      {"http://cdn.example/releases/x", "https://cdn.example/releases/", false},
      {"https://evil.example/releases/x", "https://cdn.example/releases/", false},
      {"https://cdn.example.evil/releases/x", "https://cdn.example/releases/", false},
      // A plain prefix of the path text, as the rule says: the folder's own slash keeps
      // /releases-old/ out.
      {"https://cdn.example/releases-old/x", "https://cdn.example/releases/", false},
      // Escapes and dot segments: the path as a server that decodes it walks it.
      {"https://cdn.example/releases/%2e%2e/x", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/%2E%2E/%2e%2e/x", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/.%2e/other/x", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/..%2fother", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases%2f..%2fother/x", "https://cdn.example/releases/", false},
      // ... and as one that does not: "%2F" is no separator there, so this is /other/...
      {"https://cdn.example/other%2f..%2freleases/x", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/%zz", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/a%00b", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/blocks/%2e%2e/ab", "https://cdn.example/releases/", true},
      {"https://cdn.example/releases/%61b", "https://cdn.example/releases/", true},
      {"https://cdn.example/rel%65ases/%61b", "https://cdn.example/releases/", true},
      {"https://cdn.example/releases/a%2Fb", "https://cdn.example/releases/", true},
      {"https://cdn.example/releases/a%2f..%2F..%2fx", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases%5c..%5cx", "https://cdn.example/releases/", false},
      {"https://cdn.example/releases/b%20c", "https://cdn.example/rel%65ases/", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto address = Url::parse(row.address);
    auto source = Url::parse(row.source);
    // Guards the two dereferences below. It also means that odd paths such as "/releases/%zz" have
    // to get through Url::parse, so their refusal comes from address_within_source and not from
    // the parser.
    ASSERT_TRUE(address && source);
    EXPECT_EQ(address_within_source(*address, *source), row.inside);
  }
}

// The term must be a JSON integer from 30 to 180, and the permit 64 to 512 characters of a
// restricted alphabet. The permit is reused for the term less 20 seconds: 30 gives 10, 180 gives
// 160. An answer that is an array fails with the term's error, since no term can be read from it.
TEST(DownloadPermitAnswer, TermAndPermitShape) {
  // Taken once and passed in, so valid_until can be compared for exact equality below instead of
  // within a tolerance.
  const auto now = std::chrono::steady_clock::now();
  const std::string ok64(64, 'a');
  const struct {
    nlohmann::json answer;
    const char* error;  // nullptr: accepted
    // Time from now until valid_until. Rows that expect an error leave it at the default because
    // it is not looked at there.
    std::chrono::seconds reused = 0s;
  } rows[] = {
      {{{"expires_in", 30}, {"permit", ok64}}, nullptr, 10s},
      {{{"expires_in", 180}, {"permit", ok64}}, nullptr, 160s},
      {{{"expires_in", 29}, {"permit", ok64}}, "Некорректный срок допуска"},
      {{{"expires_in", 181}, {"permit", ok64}}, "Некорректный срок допуска"},
      {{{"expires_in", -60}, {"permit", ok64}}, "Некорректный срок допуска"},
      {{{"expires_in", 60.0}, {"permit", ok64}}, "Некорректный срок допуска"},
      {{{"expires_in", "60"}, {"permit", ok64}}, "Некорректный срок допуска"},
      {{{"permit", ok64}}, "Некорректный срок допуска"},
      // The term is checked first: both wrong gives the term's error.
      {{{"expires_in", 10}, {"permit", 5}}, "Некорректный срок допуска"},
      {{{"expires_in", 60}}, "Некорректный допуск"},
      {{{"expires_in", 60}, {"permit", std::string(63, 'a')}}, "Некорректный допуск"},
      {{{"expires_in", 60}, {"permit", std::string(513, 'a')}}, "Некорректный допуск"},
      {{{"expires_in", 60}, {"permit", std::string(512, 'a')}}, nullptr, 40s},
      {{{"expires_in", 60}, {"permit", kPermit}}, nullptr, 40s},
      {{{"expires_in", 60}, {"permit", std::string(63, 'a') + "+"}}, "Некорректный допуск"},
      {{{"expires_in", 60}, {"permit", std::string(63, 'a') + "/"}}, "Некорректный допуск"},
      {{{"expires_in", 60}, {"permit", std::string(63, 'a') + "="}}, "Некорректный допуск"},
      {nlohmann::json::array(), "Некорректный срок допуска"},
      {nlohmann::json::array({60, ok64}), "Некорректный срок допуска"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.dump());
    // The row goes through its text form, so parsing is exercised too. The dump keeps 60.0 as a
    // floating-point number, which is why that row is refused although its value lies in the
    // range.
    auto permit = read_download_permit(row.answer.dump(), now);
    if (row.error) {
      ASSERT_FALSE(permit);
      EXPECT_EQ(permit.error().message, row.error);
    } else {
      ASSERT_TRUE(permit) << permit.error().full_text();
      // The permit has to come back unchanged, with no trimming or re-encoding, because it is
      // later sent as a bearer token.
      EXPECT_EQ(permit->permit, row.answer["permit"].get<std::string>());
      EXPECT_EQ(permit->valid_until, now + row.reused);
    }
  }
}

// A repeated member or text after the closing brace makes the whole answer unreadable, even though
// the values in it would pass the checks on their own. A default nlohmann parse would silently
// keep the last of two equal members, so the reader has to look for duplicates itself.
TEST(DownloadPermitAnswer, IsReadStrictly) {
  const std::string ok64(64, 'a');
  for (const std::string& body : {R"({"expires_in":60,"expires_in":60,"permit":")" + ok64 + R"("})",
                                  R"({"expires_in":60,"permit":")" + ok64 + R"(","permit":")" + ok64 + R"("})",
                                  R"({"expires_in":60,"permit":")" + ok64 + R"("} x)"}) {
    SCOPED_TRACE(body);
    auto permit = read_download_permit(body, std::chrono::steady_clock::now());
    ASSERT_FALSE(permit);
    EXPECT_EQ(permit.error().message, "Некорректный ответ JSON");
  }
}

// A master-account site whose "downloadpermit" action the tests script.
class DownloadPermits : public ::testing::Test {
 protected:
  // The test CA is trusted before the TLS double and the client are made. A failed ASSERT here
  // keeps the test body from running, so the tests may use access_ without checking it. Nothing
  // contacts cdn.example: permit_for compares addresses with it and talks to site_ alone.
  void SetUp() override {
    test::TestCa::trust();
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    auto client = core::make_account_api_client(site_->url("/ma/"));
    ASSERT_TRUE(client) << client.error().full_text();
    auto access = DownloadAccess::create(*client, kSession, "pts", {"https://cdn.example/releases/"});
    ASSERT_TRUE(access) << access.error().full_text();
    access_ = *access;
    inside_ = *Url::parse("https://cdn.example/releases/chunks/ab/abcd");
  }

  // Calling this again replaces the earlier answer for the same route, which lets one test walk
  // through several answers in turn.
  void answer(Response response) { site_->route("POST", "/ma/launcher/downloadpermit", std::move(response)); }
  // Runs the coroutine to its end on the runtime while the test thread blocks. With the default
  // token nothing can cancel the request.
  Result<std::string> permit(const Url& address, CancellationToken token = {}) {
    return rt_.block_on(access_->permit_for(address, token));
  }

  // Declared first and therefore destroyed last, so the runtime outlives the access object and the
  // site double that are used with it.
  Runtime rt_{4};
  std::unique_ptr<HttpDouble> site_;
  std::shared_ptr<DownloadAccess> access_;
  Url inside_;
};

TEST_F(DownloadPermits, ConcurrentRequestsShareOneFetchAndTheCachedPermit) {
  answer(Response::json(200, nlohmann::json{{"expires_in", 120}, {"permit", kPermit}}.dump()));
  // Twenty downloads asking at once with an empty cache.
  auto many = [](std::shared_ptr<DownloadAccess> access, Url address) -> Task<std::vector<Result<std::string>>> {
    // Sized up front and never grown, because the tasks hold references to its elements. The
    // initial failure also makes a slot that no task has written show up as an error.
    std::vector<Result<std::string>> results(20, fail(""));
    TaskSet tasks(co_await asio::this_coro::executor);
    for (auto& slot : results)
      tasks.spawn([](std::shared_ptr<DownloadAccess> a, Url u, Result<std::string>& out) -> Task<void> {
        // Access and address arrive as parameters, which are copied into the coroutine frame.
        // Captures would live in the temporary lambda, which is gone once the spawn statement
        // ends.
        out = co_await a->permit_for(u, {});
      }(access, address, slot));
    // The results may be returned only after this wait, since until then tasks can still be
    // writing into the slots.
    co_await tasks.wait();
    co_return results;
  };
  auto results = rt_.block_on(many(access_, inside_));
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, kPermit);
  }
  // A twenty-first request, made after the burst. The term of 120 seconds allows reuse for 100, so
  // this one is served from the cache as well.
  EXPECT_EQ(permit(inside_).value_or(""), kPermit);
  auto seen = site_->requests();
  // Twenty-one requests, one call to the site. The count is asserted before seen[0] is read.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSession);
  EXPECT_EQ(seen[0].form(), (std::map<std::string, std::string>{{"channel", "pts"}}));
}

// Covers two kinds of failure, a refusal by the site and an answer that does not pass the checks.
// Neither may be remembered, or a passing refusal would block later downloads.
TEST_F(DownloadPermits, RefusalsLeaveTheCacheEmptySoTheNextRequestAsksAgain) {
  answer(Response::json(403, R"({"error":"denied","code":"clientAccessDenied"})"));
  auto refused = permit(inside_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "clientAccessDenied");
  // The HTTP status travels inside the generic error and is recovered with from_error, while the
  // message carries the site's code.
  EXPECT_EQ(core::ApiError::from_error(refused.error())->status, 403);

  // Both values are wrong here: 20 is below the minimum term of 30 and "x" is too short. The term
  // is checked first, so its error is the one expected.
  answer(Response::json(200, R"({"expires_in":20,"permit":"x"})"));
  auto bad = permit(inside_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Некорректный срок допуска");

  answer(Response::json(200, nlohmann::json{{"expires_in", 60}, {"permit", kPermit}}.dump()));
  EXPECT_EQ(permit(inside_).value_or(""), kPermit);
  // One call for each of the three requests: two failures that left nothing cached, then the
  // success.
  EXPECT_EQ(site_->request_count(), 3u);
}

TEST_F(DownloadPermits, AddressesOutsideTheChannelAreRefusedWithoutAskingTheSite) {
  // The site stands ready to grant a permit, so the failures below can come only from the scope
  // check.
  answer(Response::json(200, nlohmann::json{{"expires_in", 60}, {"permit", kPermit}}.dump()));
  for (const char* address :
       {"https://cdn.example/other/x", "http://cdn.example/releases/x", "https://x.example/releases/"}) {
    SCOPED_TRACE(address);
    auto r = permit(*Url::parse(address));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Запрос вышел за пределы закрытого канала");
  }
  // The scope check has to run before the cache is filled; otherwise an address outside the
  // channel would already cost a call to the site.
  EXPECT_EQ(site_->request_count(), 0u);
}

TEST_F(DownloadPermits, AWaitForTheCacheEndsWithTheCancellation) {
  Response stalled = Response::json(200, "{}");
  // The double takes the request but holds back its answer until release_stalls, which keeps the
  // first request inside its call.
  stalled.stall_head = true;
  answer(stalled);
  // The first request holds the cache lock across its stalled call; the second waits for it.
  CancellationToken first_token;
  auto first = [](std::shared_ptr<DownloadAccess> access, Url address,
                  CancellationToken token) -> Task<Result<std::string>> {
    co_return co_await access->permit_for(address, token);
  };
  auto pending = asio::co_spawn(rt_.executor(), first(access_, inside_, first_token), asio::use_future);
  // The second request may start only when the first one is known to be at the site and so holds
  // the lock. Without this wait the two could swap roles.
  ASSERT_TRUE(site_->wait_for_stalls(1));
  CancellationToken second;
  auto waiting = asio::co_spawn(rt_.executor(), first(access_, inside_, second), asio::use_future);
  std::this_thread::sleep_for(50ms);  // let it reach the lock; the outcome does not depend on it
  second.cancel();
  // The first call is still stalled at this point, so this returns only because the cancellation
  // ends the wait for the lock.
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Операция отменена");
  // Cancelled before the stall is released. The outcome is a failure either way, since the held
  // body "{}" has no term and would be refused.
  first_token.cancel();
  site_->release_stalls();
  EXPECT_FALSE(pending.get());
  // The cancelled waiter never got as far as its own call to the site.
  EXPECT_EQ(site_->request_count(), 1u);
}

}  // namespace
}  // namespace tarnell::account

namespace tarnell::account {
namespace {

// The permit's lifetime on a clock of the test's own, and where the permit travels when a
// document of the channel is fetched with it.
class DownloadPermitUse : public ::testing::Test {
 protected:
  // Three TLS doubles: the account site that issues permits, the channel's source that should
  // receive them, and another origin that must not. The clock callback reads now_ at each call, so
  // a test moves time by assigning to it.
  void SetUp() override {
    test::TestCa::trust();
    site_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    releases_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    elsewhere_ = std::make_unique<HttpDouble>(HttpDouble::Options{.tls = true});
    auto client = core::make_account_api_client(site_->url("/ma/"));
    ASSERT_TRUE(client) << client.error().full_text();
    auto access = DownloadAccess::create(*client, kSession, "live", {releases_->url("/releases/")},
                                         [this] { return now_.load(); });
    ASSERT_TRUE(access) << access.error().full_text();
    access_ = *access;
  }

  void answer(std::string permit, int seconds) {
    site_->route("POST", "/ma/launcher/downloadpermit",
                 Response::json(200, nlohmann::json{{"expires_in", seconds}, {"permit", permit}}.dump()));
  }
  // Asks for the same address inside the source each time, so the outcome depends on the clock and
  // the scripted answer alone.
  Result<std::string> permit() {
    return rt_.block_on(access_->permit_for(*Url::parse(releases_->url("/releases/latest.json")), {}));
  }

  Runtime rt_{2};
  // Atomic because the callback can read it on a runtime thread while the test thread moves it. It
  // is declared before access_, so it outlives the callback that refers to it.
  std::atomic<std::chrono::steady_clock::time_point> now_{std::chrono::steady_clock::time_point{} + 1000s};
  std::unique_ptr<HttpDouble> site_, releases_, elsewhere_;
  std::shared_ptr<DownloadAccess> access_;
};

// Counted from the first permit: its term of 30 makes it valid until 10. At 9 it is reused, at
// exactly 10 it is replaced, so the end is exclusive. The second has a term of 60 and lasts until
// 10 + 40 = 50, the moment at which the failing refresh is tried.
TEST_F(DownloadPermitUse, ReusedWithinItsLifetimeAndRefreshedAfter) {
  const std::string first = std::string(64, 'f');
  const std::string second = std::string(64, 's');
  answer(first, 30);  // reused for 10 seconds
  EXPECT_EQ(permit().value_or(""), first);
  now_ = now_.load() + 9s;
  answer(second, 60);
  EXPECT_EQ(permit().value_or(""), first) << "still within 30 - 20 seconds";
  EXPECT_EQ(site_->request_count(), 1u);
  now_ = now_.load() + 1s;
  EXPECT_EQ(permit().value_or(""), second) << "refreshed at the end of its lifetime";
  EXPECT_EQ(site_->request_count(), 2u);

  // An expired permit whose refresh fails is not used; the next request asks again.
  now_ = now_.load() + 40s;
  site_->route("POST", "/ma/launcher/downloadpermit", Response::json(503, "{}"));
  auto failed = permit();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "accountUnavailable");
  answer(first, 60);
  EXPECT_EQ(permit().value_or(""), first);
  // Two successful fetches, the failed refresh and the one after it.
  EXPECT_EQ(site_->request_count(), 4u);
}

TEST_F(DownloadPermitUse, ThePermitGoesOnlyToTheChannelsSources) {
  const std::string issued = std::string(64, 'p');
  answer(issued, 120);
  releases_->route("GET", "/releases/latest.json", Response::json(200, "{}"));
  releases_->route("GET", "/releases/moved", Response::redirect(302, elsewhere_->url("/releases/latest.json")));
  // These pages exist and would answer 200, so a fetch of them that fails was stopped by the scope
  // check and not by a missing page.
  releases_->route("GET", "/other/latest.json", Response::json(200, "{}"));
  elsewhere_->route("GET", "/releases/latest.json", Response::json(200, "{}"));
  auto api = core::build_http_client();
  ASSERT_TRUE(api) << api.error().full_text();
  // Connects the permit cache to the HTTP client, which from here on takes the bearer token for
  // its fetches from it.
  api->permit_source = access_;
  auto fetch = [&](std::string url) { return rt_.block_on(core::fetch_document(*api, url, 4096, {})); };

  auto inside = fetch(releases_->url("/releases/latest.json"));
  ASSERT_TRUE(inside) << inside.error().full_text();
  // Outside the source folder, escaped or plain, and on another origin: refused before sending.
  for (const std::string& url :
       {releases_->url("/other/latest.json"), releases_->url("/releases/%2e%2e/other/latest.json"),
        elsewhere_->url("/releases/latest.json")}) {
    SCOPED_TRACE(url);
    auto r = fetch(url);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Запрос вышел за пределы закрытого канала");
  }
  // A redirect from the source to another origin is followed without the permit.
  (void)fetch(releases_->url("/releases/moved"));
  // The client has to drop the header when a redirect leaves the source's origin, or the other
  // host would receive the channel's permit.
  for (const auto& seen : elsewhere_->requests()) EXPECT_FALSE(seen.header("Authorization")) << seen.target;
  std::size_t with_permit = 0;
  for (const auto& seen : releases_->requests()) {
    EXPECT_TRUE(seen.path.starts_with("/releases/")) << seen.target;
    with_permit += seen.header("Authorization") == "Bearer " + issued;
  }
  // The document inside the source and the address that answers with the redirect. The three
  // refused addresses add nothing, as they were never sent.
  EXPECT_EQ(with_permit, 2u);
  // One permit served all of these fetches: the test's clock stands still, and a term of 120
  // allows reuse for 100 seconds.
  EXPECT_EQ(site_->request_count(), 1u);
}

}  // namespace
}  // namespace tarnell::account
