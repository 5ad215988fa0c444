// Download permits of the closed channel: the scope of the channel's sources, the site's answer,
// and the one cached permit that concurrent downloads share.

#include <gtest/gtest.h>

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

const std::string kSession(64, 'c');
const std::string kPermit = std::string(60, 'P') + "-_.9";

TEST(DownloadPermitScope, SameOriginAndPathPrefixOnly) {
  const struct {
    const char* address;
    const char* source;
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.address);
    auto address = Url::parse(row.address);
    auto source = Url::parse(row.source);
    ASSERT_TRUE(address && source);
    EXPECT_EQ(address_within_source(*address, *source), row.inside);
  }
}

TEST(DownloadPermitAnswer, TermAndPermitShape) {
  const auto now = std::chrono::steady_clock::now();
  const std::string ok64(64, 'a');
  const struct {
    nlohmann::json answer;
    const char* error;  // nullptr: accepted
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
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.answer.dump());
    auto permit = read_download_permit(row.answer, now);
    if (row.error) {
      ASSERT_FALSE(permit);
      EXPECT_EQ(permit.error().message, row.error);
    } else {
      ASSERT_TRUE(permit) << permit.error().full_text();
      EXPECT_EQ(permit->permit, row.answer["permit"].get<std::string>());
      EXPECT_EQ(permit->valid_until, now + row.reused);
    }
  }
}

// A master-account site whose "downloadpermit" action the tests script.
class DownloadPermits : public ::testing::Test {
 protected:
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

  void answer(Response response) { site_->route("POST", "/ma/launcher/downloadpermit", std::move(response)); }
  Result<std::string> permit(const Url& address, CancellationToken token = {}) {
    return rt_.block_on(get_download_permit(*access_, address, token));
  }

  Runtime rt_{4};
  std::unique_ptr<HttpDouble> site_;
  std::shared_ptr<DownloadAccess> access_;
  Url inside_;
};

TEST_F(DownloadPermits, ConcurrentRequestsShareOneFetchAndTheCachedPermit) {
  answer(Response::json(200, nlohmann::json{{"expires_in", 120}, {"permit", kPermit}}.dump()));
  // Twenty downloads asking at once with an empty cache.
  auto many = [](std::shared_ptr<DownloadAccess> access, Url address) -> Task<std::vector<Result<std::string>>> {
    std::vector<Result<std::string>> results(20, fail(""));
    TaskSet tasks(co_await asio::this_coro::executor);
    for (auto& slot : results)
      tasks.spawn([](std::shared_ptr<DownloadAccess> a, Url u, Result<std::string>& out) -> Task<void> {
        out = co_await a->permit_for(u, {});
      }(access, address, slot));
    co_await tasks.wait();
    co_return results;
  };
  auto results = rt_.block_on(many(access_, inside_));
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().full_text();
    EXPECT_EQ(*r, kPermit);
  }
  EXPECT_EQ(permit(inside_).value_or(""), kPermit);
  auto seen = site_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kSession);
  EXPECT_EQ(seen[0].form(), (std::map<std::string, std::string>{{"channel", "pts"}}));
}

TEST_F(DownloadPermits, RefusalsLeaveTheCacheEmptySoTheNextRequestAsksAgain) {
  answer(Response::json(403, R"({"error":"denied","code":"clientAccessDenied"})"));
  auto refused = permit(inside_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "clientAccessDenied");
  EXPECT_EQ(core::ApiError::from_error(refused.error())->status, 403);

  answer(Response::json(200, R"({"expires_in":20,"permit":"x"})"));
  auto bad = permit(inside_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Некорректный срок допуска");

  answer(Response::json(200, nlohmann::json{{"expires_in", 60}, {"permit", kPermit}}.dump()));
  EXPECT_EQ(permit(inside_).value_or(""), kPermit);
  EXPECT_EQ(site_->request_count(), 3u);
}

TEST_F(DownloadPermits, AddressesOutsideTheChannelAreRefusedWithoutAskingTheSite) {
  answer(Response::json(200, nlohmann::json{{"expires_in", 60}, {"permit", kPermit}}.dump()));
  for (const char* address : {"https://cdn.example/other/x", "http://cdn.example/releases/x", "https://x.example/releases/"}) {
    SCOPED_TRACE(address);
    auto r = permit(*Url::parse(address));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Запрос вышел за пределы закрытого канала");
  }
  EXPECT_EQ(site_->request_count(), 0u);
}

TEST_F(DownloadPermits, AWaitForTheCacheEndsWithTheCancellation) {
  Response stalled = Response::json(200, "{}");
  stalled.stall_head = true;
  answer(stalled);
  // The first request holds the cache lock across its stalled call; the second waits for it.
  CancellationToken first_token;
  auto first = [](std::shared_ptr<DownloadAccess> access, Url address, CancellationToken token) -> Task<Result<std::string>> {
    co_return co_await access->permit_for(address, token);
  };
  auto pending = asio::co_spawn(rt_.executor(), first(access_, inside_, first_token), asio::use_future);
  ASSERT_TRUE(site_->wait_for_stalls(1));
  CancellationToken second;
  auto waiting = asio::co_spawn(rt_.executor(), first(access_, inside_, second), asio::use_future);
  std::this_thread::sleep_for(50ms);  // let it reach the lock; the outcome does not depend on it
  second.cancel();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Операция отменена");
  first_token.cancel();
  site_->release_stalls();
  EXPECT_FALSE(pending.get());
  EXPECT_EQ(site_->request_count(), 1u);
}

}  // namespace
}  // namespace tarnell::account
