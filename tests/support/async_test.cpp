#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/async.hpp"

namespace tarnell {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancelsOnceRunsCallbacksAndReachesChildrenOnly) {
  CancellationToken parent;
  CancellationToken child = parent.child();
  CancellationToken grandchild = child.child();
  int calls = 0, dropped = 0;
  auto reg = parent.on_cancel([&] { ++calls; });
  {
    auto gone = parent.on_cancel([&] { ++dropped; });
  }  // the registration ended: its callback never runs

  child.cancel();  // a child does not reach its parent
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(parent.is_cancelled());

  CancellationToken other_child = parent.child();
  parent.cancel();
  parent.cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(dropped, 0);
  EXPECT_TRUE(other_child.is_cancelled());

  int late = 0;
  auto after = parent.on_cancel([&] { ++late; });  // already cancelled: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Race, TokenEndsWaitingWorkAndFinishedWorkKeepsItsValue) {
  Runtime rt(2);
  CancellationToken token;
  auto cancelled = rt.block_on([](CancellationToken token) -> Task<Result<int>> {
    auto ex = co_await asio::this_coro::executor;
    asio::co_spawn(
        ex,
        [token]() -> Task<void> {
          co_await sleep_for(20ms);
          token.cancel();
        },
        asio::detached);
    co_return co_await race(token, []() -> Task<int> {
      co_await sleep_for(1h);
      co_return 1;
    }());
  }(token));
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_cancelled());
  EXPECT_EQ(cancelled.error().message, "Операция отменена");

  CancellationToken fresh;
  auto done = rt.block_on([](CancellationToken t) -> Task<Result<int>> {
    co_return co_await race(t, []() -> Task<int> { co_return 42; }());
  }(fresh));
  ASSERT_TRUE(done);
  EXPECT_EQ(*done, 42);

  auto slept = rt.block_on(sleep_for(1h, token));  // a cancelled token refuses at once
  EXPECT_FALSE(slept);
}

// Work finishing while another thread cancels the token: on a runtime of several threads the two
// branches of each race meet at the same moment, many times over, and every race still ends once
// with one of its two answers.
TEST(Race, EndsCleanlyWhenWorkAndCancellationMeetAcrossThreads) {
  Runtime rt(4);
  auto outcomes = rt.block_on([]() -> Task<std::pair<int, int>> {
    auto ex = co_await asio::this_coro::executor;
    int finished = 0, cancelled = 0;
    for (int i = 0; i < 2000; ++i) {
      CancellationToken token;
      asio::post(ex, [token] { token.cancel(); });
      auto r = co_await race(token, [](int v) -> Task<int> {
        co_await sleep_for(0ms);
        co_return v;
      }(i));
      if (r) {
        EXPECT_EQ(*r, i);
        ++finished;
      } else {
        EXPECT_TRUE(r.error().is_cancelled());
        ++cancelled;
      }
    }
    co_return std::pair{finished, cancelled};
  }());
  EXPECT_EQ(outcomes.first + outcomes.second, 2000);
}

TEST(Runtime, BlockingWorkRunsOnThePoolAndReturnsToTheTask) {
  Runtime rt(1, 2);  // one task thread: work that stayed on it would show the caller's id
  auto result = rt.block_on([]() -> Task<std::pair<bool, int>> {
    auto caller = std::this_thread::get_id();
    std::thread::id worker;
    int v = co_await run_blocking([&] {
      worker = std::this_thread::get_id();
      return 7;
    });
    co_return std::pair{worker != caller && Runtime::current() != nullptr, v};
  }());
  EXPECT_TRUE(result.first);
  EXPECT_EQ(result.second, 7);
  EXPECT_THROW(rt.block_on([]() -> Task<int> {
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("x"); });
  }()),
               std::runtime_error);
}

// Coroutine lambdas below take what they use as parameters: a capture would end with the
// temporary lambda object while the task still runs.
TEST(TaskSet, WaitsForEveryTaskAndCancelsThemTogether) {
  Runtime rt(4);
  std::atomic<int> finished{0};
  std::atomic<int> cancelled{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    TaskSet set(ex);
    for (int i = 0; i < 8; ++i)
      set.spawn([](std::atomic<int>& finished, int i) -> Task<void> {
        co_await sleep_for(std::chrono::milliseconds(i));
        ++finished;
      }(finished, i));
    co_await set.wait();

    TaskSet sleepers(ex);
    for (int i = 0; i < 3; ++i)
      sleepers.spawn([](std::atomic<int>& cancelled, CancellationToken t) -> Task<void> {
        auto r = co_await sleep_for(1h, t);
        if (!r && r.error().is_cancelled()) ++cancelled;
      }(cancelled, sleepers.token()));
    sleepers.cancel_all();
    co_await sleepers.wait();
    co_await set.wait();  // an empty set is done at once
  }());
  EXPECT_EQ(finished.load(), 8);
  EXPECT_EQ(cancelled.load(), 3);
}

TEST(Semaphore, AdmitsAtMostItsPermitsAndTheMutexExcludes) {
  Runtime rt(4);
  std::atomic<int> inside{0}, peak{0};
  rt.block_on([&]() -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    Semaphore sem(ex, 2);
    TaskSet set(ex);
    for (int i = 0; i < 10; ++i)
      set.spawn([](Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) -> Task<void> {
        co_await sem.acquire();
        int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(2ms);
        --inside;
        sem.release();
      }(sem, inside, peak));
    co_await set.wait();

    AsyncMutex m(ex);
    auto held = co_await m.lock();
    EXPECT_FALSE(m.try_lock());
    held.unlock();
    EXPECT_TRUE(m.try_lock());
  }());
  EXPECT_EQ(peak.load(), 2);
}

}  // namespace
}  // namespace tarnell
