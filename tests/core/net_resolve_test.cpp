// Name resolution of the HTTP client: a lookup that hangs must not hold up cancellation, the
// time limit or other transfers. This test program defines getaddrinfo itself, so the HTTP
// library's own resolver calls it: names under ".stall.test" block until the test lets them go;
// every other name goes to the C library's getaddrinfo.

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <netdb.h>

#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string_view>

#include "core/net.hpp"
#include "doubles/http_double.hpp"

namespace {

// The held lookups. A lookup is let go by release(), or after a minute so that a failing test
// still ends.
struct StalledLookups {
  std::mutex mutex;
  std::condition_variable changed;
  int entered = 0;  // lookups that have started
  int inside = 0;   // lookups still held
  bool released = false;

  void hold() {
    std::unique_lock lock(mutex);
    ++entered;
    ++inside;
    changed.notify_all();
    changed.wait_for(lock, std::chrono::minutes(1), [this] { return released; });
    --inside;
    changed.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(30), [&] { return entered >= n; });
  }
  int held() {
    std::lock_guard lock(mutex);
    return inside;
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  void reset() {
    std::lock_guard lock(mutex);
    entered = 0;
    released = false;
  }
};

StalledLookups& stalled() {
  static StalledLookups s;
  return s;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  using Real = int (*)(const char*, const char*, const struct addrinfo*, struct addrinfo**);
  static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "getaddrinfo"));
  if (node != nullptr && std::string_view(node).ends_with(".stall.test")) {
    stalled().hold();
    return EAI_NONAME;
  }
  return real(node, service, hints, res);
}

namespace tarnell::core {
namespace {

using namespace std::chrono_literals;
using test::HttpDouble;
using test::Response;

class NetResolve : public ::testing::Test {
 protected:
  void SetUp() override {
    stalled().reset();
    server_.route("GET", "/k", Response::text(200, "k"));
    auto api = build_http_client();
    ASSERT_TRUE(api);
    api_ = *api;
  }
  void TearDown() override {
    stalled().release();
    rt_.shutdown();
  }

  // Starts a request on the runtime; its result arrives through the future.
  std::future<Result<HttpReply>> start(std::string url, CancellationToken token, RequestOptions options = {}) {
    auto done = std::make_shared<std::promise<Result<HttpReply>>>();
    auto future = done->get_future();
    rt_.spawn([](ApiClient api, std::string url, CancellationToken token, RequestOptions options,
                 std::shared_ptr<std::promise<Result<HttpReply>>> done) -> Task<void> {
      done->set_value(co_await send_api_request(api, url, std::nullopt, 100, std::nullopt, token, options));
    }(api_, std::move(url), std::move(token), options, std::move(done)));
    return future;
  }

  Runtime rt_{4};
  HttpDouble server_;
  ApiClient api_;
};

TEST_F(NetResolve, CancellationAndTimeLimitEndWhileTheNameIsStillBeingLookedUp) {
  CancellationToken first;
  auto cancelled = start("https://a.stall.test/x", first, {.time_limit = 10min});
  ASSERT_TRUE(stalled().wait_entered(1));

  // Another transfer of the same client runs while that lookup hangs.
  CancellationToken token;
  auto other = start(server_.url("/k"), token);
  ASSERT_EQ(other.wait_for(30s), std::future_status::ready);
  auto other_reply = other.get();
  ASSERT_TRUE(other_reply) << other_reply.error().full_text();
  EXPECT_EQ(other_reply->body, "k");

  // Cancelling returns while the lookup is still held.
  first.cancel();
  ASSERT_EQ(cancelled.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stalled().held(), 1);
  auto cancelled_reply = cancelled.get();
  ASSERT_FALSE(cancelled_reply);
  EXPECT_TRUE(cancelled_reply.error().is_cancelled());

  // So does the time limit, and the client's loop is still free afterwards.
  auto timed_out = start("https://b.stall.test/x", CancellationToken{}, {.time_limit = 300ms});
  ASSERT_TRUE(stalled().wait_entered(2));
  ASSERT_EQ(timed_out.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(stalled().held(), 2);
  auto timed_out_reply = timed_out.get();
  ASSERT_FALSE(timed_out_reply);
  EXPECT_TRUE(timed_out_reply.error().has_code("timeout")) << timed_out_reply.error().full_text();

  auto after = start(server_.url("/k"), token);
  ASSERT_EQ(after.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(after.get());
  EXPECT_EQ(stalled().held(), 2);
}

}  // namespace
}  // namespace tarnell::core
