// The phone's remote candidates: which go straight in, which are resolved and which are dropped,
// the resolver's bounded queue and deadlines, and the system look-up's address filter.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "local_name_resolver.hpp"
#include "stream_host/deadline.hpp"

namespace zep {
namespace {

using Kind = CandidateRoute::Kind;
using namespace std::chrono_literals;

// With no extras the line has eight space-separated tokens and the address is the fifth. One extra
// adds two more, "generation" and "0", so candidate(x, 1) has ten.
std::string candidate(const std::string& address, int extra_tokens = 0) {
  std::string text = "candidate:1 1 udp 2122260223 " + address + " 54321 typ host";
  for (int i = 0; i < extra_tokens; ++i) text += " generation 0";
  return text;
}

// The length limits are tried on both sides: a name of 253 characters is resolved and one of 254
// dropped, and one of 7 is resolved while the bare suffix of 6 is dropped. A text with seven
// tokens goes direct even though it holds a .local name, so the shape of the line is judged as
// well as the address.
TEST(CandidateRoute, SortsCandidatesByTheirConnectionAddress) {
  const std::string name42 = "0123456789abcdef-0123456789abcdef-12.local";
  ASSERT_EQ(name42.size(), 42u);
  struct Case {
    std::string text;
    Kind kind;
  } cases[] = {
      {candidate(name42), Kind::Resolve},
      {candidate("10.0.0.5"), Kind::Direct},
      {candidate("PHONE-1.LOCAL"), Kind::Resolve},  // the suffix ignores case
      {candidate("bad_name.local"), Kind::Drop},
      {candidate(std::string(248, 'a') + ".local"), Kind::Drop},                // 254 characters
      {candidate(std::string(247, 'a') + ".local"), Kind::Resolve},             // 253 characters
      {candidate("a.local"), Kind::Resolve},                                    // 7 characters
      {candidate(".local"), Kind::Drop},                                        // 6 characters
      {"candidate:1 1 udp 2122260223 " + name42 + " 54321 typ", Kind::Direct},  // 7 tokens
      {candidate("phone.locals"), Kind::Direct},
      {candidate("phöne.local"), Kind::Drop},
  };
  for (const Case& c : cases) {
    CandidateRoute route = routeCandidate(c.text);
    EXPECT_EQ(route.kind, c.kind) << c.text;
  }
  // Eight tokens plus one "generation 0" pair make ten: the route keeps what follows the candidate
  // type, which the resolver needs to rebuild the whole line.
  EXPECT_EQ(routeCandidate(candidate(name42, 1)).tokens.size(), 10u);
}

TEST(CandidateRoute, PrivateRangesOnly) {
  struct Case {
    std::uint32_t address;
    bool is_private;
  } cases[] = {
      {0x0A000005, true}, {0xAC100001, true},  {0xAC1FFFFF, true}, {0xAC200000, false}, {0xAC0FFFFF, false},
      {0xC0A80101, true}, {0xC0A90101, false}, {0xA9FE0001, true}, {0x7F000001, false}, {0x08080808, false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPrivateIPv4(c.address), c.is_private) << std::hex << c.address;
}

TEST(LocalNameResolver, RewritesTheAddressAndKeepsTheMediaId) {
  // An empty answer from the look-up means that the name was not resolved, so "other.local" must
  // leave no result.
  LocalNameResolver resolver([](const std::string& host, std::stop_token) {
    return host == "phone.local" ? std::string("192.168.1.20") : std::string();
  });
  ASSERT_TRUE(resolver.offer(routeCandidate(candidate("phone.local", 1)).tokens, "video"));
  ASSERT_TRUE(resolver.offer(routeCandidate(candidate("other.local")).tokens, "0"));
  std::vector<std::pair<std::string, std::string>> results;
  // Polls for up to 2 s (200 times 10 ms). Taking removes the results, so the loop has to stop at
  // the first non-empty answer, or the next round would overwrite it.
  for (int i = 0; i < 200 && results.empty(); ++i) {
    std::this_thread::sleep_for(10ms);
    results = resolver.takeResolved();
  }
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].first, "candidate:1 1 udp 2122260223 192.168.1.20 54321 typ host generation 0");
  EXPECT_EQ(results[0].second, "video");
  // Gives the worker time to finish "other.local" too, so that an empty answer says something
  // about that name.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(resolver.takeResolved().empty());  // taken once; the unresolved name gives nothing
}

TEST(LocalNameResolver, SixteenWaitingJobsOrResultsFillTheQueue) {
  // Both counters are declared before the resolver, so they are destroyed after it and the look-up
  // never uses a dead variable.
  std::atomic<bool> release{false};
  std::atomic<int> answered{0};
  LocalNameResolver resolver([&](const std::string&, std::stop_token stop) {
    while (!release.load() && !stop.stop_requested()) std::this_thread::sleep_for(1ms);
    ++answered;
    return std::string("10.1.2.3");
  });
  auto tokens = routeCandidate(candidate("phone.local")).tokens;
  for (int i = 0; i < 16; ++i) EXPECT_TRUE(resolver.offer(tokens, "0")) << i;
  // The look-up is still held, so the job the worker may already have taken counts as well: the
  // seventeenth offer is refused whether sixteen jobs wait or fifteen wait and one is under way.
  EXPECT_FALSE(resolver.offer(tokens, "0"));
  release.store(true);
  // Jobs past their 1.5 s lifetime are not resolved; those in time wait as results and still
  // count against the limit until taken. The look-ups end at once, however slowly a loaded
  // machine lets them; the last answer then becomes its result.
  const auto deadline = std::chrono::steady_clock::now() + 1s;
  while (answered.load() < 16 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  // The counter goes up before the look-up returns, so the sixteenth answer may not be stored yet
  // when the loop above ends.
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(resolver.offer(tokens, "0"));
  // Taking the sixteen results is what frees the places; the same offer that failed a line earlier
  // is then accepted.
  EXPECT_EQ(resolver.takeResolved().size(), 16u);
  EXPECT_TRUE(resolver.offer(tokens, "0"));
}

// Both jobs are offered together and handled one after the other. The first look-up lasts 1.6 s,
// beyond the 1.5 s lifetime, so its answer is thrown away, and the second job has expired before
// its turn. One call in total shows that an expired job never reaches the look-up.
TEST(LocalNameResolver, AJobTakenAfterItsLifetimeIsDropped) {
  std::atomic<int> calls{0};
  LocalNameResolver resolver([&](const std::string& host, std::stop_token stop) {
    ++calls;
    if (host == "slow.local") {
      auto end = std::chrono::steady_clock::now() + 1600ms;
      while (std::chrono::steady_clock::now() < end && !stop.stop_requested()) std::this_thread::sleep_for(5ms);
    }
    return std::string("10.0.0.9");
  });
  resolver.offer(routeCandidate(candidate("slow.local")).tokens, "0");
  resolver.offer(routeCandidate(candidate("late.local")).tokens, "0");
  std::this_thread::sleep_for(1800ms);
  EXPECT_TRUE(resolver.takeResolved().empty());  // the slow one finished late, the second expired
  EXPECT_EQ(calls.load(), 1);
}

TEST(LocalNameResolver, DestroyingStopsALookUpUnderWay) {
  std::atomic<bool> started{false};
  // Held by pointer so that the test can destroy it at a chosen moment and time the destructor.
  auto resolver = std::make_unique<LocalNameResolver>([&](const std::string&, std::stop_token stop) {
    started = true;
    while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    return std::string("10.0.0.1");
  });
  resolver->offer(routeCandidate(candidate("phone.local")).tokens, "0");
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (!started && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  // Without a look-up under way, the destructor would have nothing to interrupt and the check
  // below would prove nothing.
  ASSERT_TRUE(started) << "the worker did not take the job within 5 s";
  // The look-up never ends by itself: only the destructor's stop ends it.
  test::finishWithin(5s, "destroying the resolver did not stop the look-up under way", [&] { resolver.reset(); });
}

TEST(LocalNameResolver, SystemLookUpKeepsOnlyPrivateIPv4) {
  std::stop_source source;
  EXPECT_EQ(LocalNameResolver::resolve("localhost", source.get_token()), "");  // loopback only
  EXPECT_EQ(LocalNameResolver::resolve("10.20.30.40", source.get_token()), "10.20.30.40");
  EXPECT_EQ(LocalNameResolver::resolve("8.8.8.8", source.get_token()), "");
  // The .invalid domain is reserved and never resolves, so a failed look-up gives an empty string
  // and no exception.
  EXPECT_EQ(LocalNameResolver::resolve("nothing-here.invalid", source.get_token()), "");
  // The address below resolved a moment ago; after the stop request it gives nothing.
  source.request_stop();
  EXPECT_EQ(LocalNameResolver::resolve("10.20.30.40", source.get_token()), "");
}

}  // namespace
}  // namespace zep
