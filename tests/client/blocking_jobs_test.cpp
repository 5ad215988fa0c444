// Jobs spread over the blocking pool: each runs exactly once, results come back in order, the
// owner takes over what the pool has not started, and nothing runs after the owner has gone.

#include "client/blocking_jobs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "pool_helpers.hpp"
#include "support/async.hpp"

namespace tarnell::client {
namespace {

using namespace std::chrono_literals;

using test::on_pool;

TEST(ForEachInOrder, ResultsComeInOrderAndWorkSpreadsOverThePool) {
  for (std::size_t pool : {1u, 2u, 8u}) {
    SCOPED_TRACE(pool);
    auto [applied, threads] = on_pool(pool, [] {
      std::vector<std::size_t> applied;
      std::mutex mutex;
      std::set<std::thread::id> threads;
      auto work = [&](std::size_t i) -> Result<std::size_t> {
        {
          std::lock_guard lock(mutex);
          threads.insert(std::this_thread::get_id());
        }
        // The delays run through 0, 200, 400, 600 and 800 microseconds, so on several threads a
        // later item often finishes before an earlier one.
        std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 5)));  // out of order
        return i * 10;
      };
      auto apply = [&](std::size_t i, Result<std::size_t>& out) -> Status {
        if (!out) return fail(std::move(out).error());
        EXPECT_EQ(*out, i * 10);
        // Appended without a lock, so this relies on apply calls never overlapping.
        applied.push_back(i);
        return {};
      };
      EXPECT_TRUE(for_each_in_order<std::size_t>(200, 8, work, apply));
      return std::pair(applied, threads.size());
    });
    ASSERT_EQ(applied.size(), 200u);
    for (std::size_t i = 0; i < applied.size(); ++i) EXPECT_EQ(applied[i], i);
    // The owner is a pool thread itself: with no other one, it does all the work alone.
    if (pool == 1) {
      EXPECT_EQ(threads, 1u);
    } else {
      EXPECT_GT(threads, 1u) << "the owner and at least one other pool thread";
    }
  }
}

TEST(ForEachInOrder, AFailureStopsWorkNotStartedAndAwaitsWorkUnderWay) {
  std::atomic<int> started = 0, running = 0;
  auto result = on_pool(4, [&] {
    auto work = [&](std::size_t) -> Result<int> {
      ++started;
      ++running;
      std::this_thread::sleep_for(2ms);
      --running;
      return 0;
    };
    auto apply = [&](std::size_t i, Result<int>&) -> Status {
      // Items 0 to 3 have been started by now, and the window of 4 allows at most four more: 4 + 4
      // = 8, the limit checked below.
      if (i == 3) return fail("stop");
      return {};
    };
    auto status = for_each_in_order<int>(1000, 4, work, apply);
    // Checked right after the call, since work refers to locals of this lambda and must not
    // outlive them.
    EXPECT_EQ(running.load(), 0) << "nothing runs once the call has returned";
    return status;
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "stop");
  EXPECT_LE(started.load(), 8) << "only the window ahead of the failure was started";
  // Gives a dropped job that is still queued somewhere time to run and raise the count.
  std::this_thread::sleep_for(20ms);
  EXPECT_LE(started.load(), 8) << "dropped work never runs later";
}

TEST(ForEachInOrder, OffARuntimeEverythingRunsOnTheCallingThread) {
  const auto caller = std::this_thread::get_id();
  int calls = 0;
  // calls is a plain int because one thread does the work; the check on the thread id guards that.
  auto work = [&](std::size_t i) -> Result<std::size_t> {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    ++calls;
    return i;
  };
  auto apply = [&](std::size_t, Result<std::size_t>&) -> Status { return {}; };
  // A window of 16 for 5 items: one larger than the work is allowed, and so is having no items at
  // all, as the last call shows.
  EXPECT_TRUE(for_each_in_order<std::size_t>(5, 16, work, apply));
  EXPECT_EQ(calls, 5);
  EXPECT_TRUE(for_each_in_order<std::size_t>(0, 16, work, apply));
}

TEST(BlockingJobs, TheOwnerTakesOverQueuedJobsAndGetsTheirExceptions) {
  on_pool(1, [] {
    BlockingJobs jobs;
    EXPECT_TRUE(jobs.spread());
    // The only pool thread is held: the owner must run the queued jobs itself.
    std::atomic<bool> release = false;
    auto holder = jobs.submit([&] {
      while (!release) std::this_thread::sleep_for(1ms);
    });
    std::this_thread::sleep_for(10ms);
    const auto owner = std::this_thread::get_id();
    std::thread::id ran_on;
    auto mine = jobs.submit([&] { ran_on = std::this_thread::get_id(); });
    auto failing = jobs.submit([] { throw std::runtime_error("broken job"); });
    // Waiting for a job that has not started runs it on the waiting thread, which is why ran_on
    // equals the owner.
    jobs.wait(mine);
    EXPECT_EQ(ran_on, owner);
    // An exception from a job is kept until someone waits for that job, then thrown there.
    EXPECT_THROW(jobs.wait(failing), std::runtime_error);
    // Must come before the wait: the owner may run the holder itself, and would then loop for ever
    // on a flag that only it can set.
    release = true;
    jobs.wait(holder);
    return 0;
  });
}

}  // namespace
}  // namespace tarnell::client
