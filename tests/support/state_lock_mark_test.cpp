// The state-lock mark: per thread, set for a guard's lifetime, and the check of the calls that wait
// for the main thread. The check is compiled out of release builds, where a mark does nothing.

#include "support/state_lock_mark.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

namespace tarnell {
namespace {

TEST(StateLockMark, MarksOnlyTheHoldingThreadAndOnlyWhileHeld) {
  EXPECT_FALSE(state_lock_held_here());
  expect_state_lock_free("a wait without the lock");  // returns
  {
    StateLockMark held;
    EXPECT_EQ(state_lock_held_here(), kStateLockChecks);
    bool elsewhere = true;
    std::thread([&] {
      elsewhere = state_lock_held_here();
      expect_state_lock_free("a wait on another thread");  // returns: that thread holds nothing
    }).join();
    EXPECT_FALSE(elsewhere);
  }
  EXPECT_FALSE(state_lock_held_here());
}

TEST(StateLockMarkDeathTest, AWaitUnderTheLockEndsTheProgram) {
  if (!kStateLockChecks) GTEST_SKIP() << "the state-lock check is compiled out of this build";
  EXPECT_DEATH(
      {
        StateLockMark held;
        expect_state_lock_free("Window::is_visible");
      },
      "state lock check: Window::is_visible waits for the main thread, and this thread holds the state lock");
}

TEST(StateLockMarkDeathTest, AMarkReleasedOnAnotherThreadEndsTheProgram) {
  if (!kStateLockChecks) GTEST_SKIP() << "the state-lock check is compiled out of this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        auto mark = std::make_unique<StateLockMark>();
        std::thread([&] { mark.reset(); }).join();
      },
      "released on a thread that does not hold it");
}

}  // namespace
}  // namespace tarnell
