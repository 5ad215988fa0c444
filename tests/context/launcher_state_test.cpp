// The state lock's guard marks its thread as the holder, and a call of the shell that waits for
// the main thread made under it ends a debug build (release builds compile the check out).

#include "context/launcher_state.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "platform/shell.hpp"

namespace tarnell::context {
namespace {

TEST(StateLockHolder, TheGuardMarksItsThreadWhileItHoldsTheLock) {
  StateLock state{LauncherState{}};
  EXPECT_FALSE(state_lock_held_here());
  state.with([](LauncherState&) {
    EXPECT_EQ(state_lock_held_here(), kStateLockChecks);
    bool other = true;
    std::thread([&] { other = state_lock_held_here(); }).join();
    EXPECT_FALSE(other);
  });
  EXPECT_FALSE(state_lock_held_here());
  {
    auto guard = state.lock();
    EXPECT_EQ(state_lock_held_here(), kStateLockChecks);
  }
  EXPECT_FALSE(state_lock_held_here());
}

// A wait for the main thread planted under the state lock: a window, a menu or a window question
// asked by a task that holds it would hang as soon as a main-thread handler takes the lock.
TEST(StateLockHolderDeathTest, ShellCallsThatWaitForTheMainThreadRefuseTheLock) {
  StateLock state{LauncherState{}};
  platform::App gone;  // no loop: the calls fail at once, which must not hide the mistake
  if (!kStateLockChecks) {
    state.with([&](LauncherState&) { EXPECT_FALSE(gone.create_window({.label = "main"})); });
    GTEST_SKIP() << "the state-lock check is compiled out of this build";
  }
  EXPECT_DEATH(state.with([&](LauncherState&) { (void)gone.create_window({.label = "main"}); }),
               "App::create_window waits for the main thread, and this thread holds the state lock");
  EXPECT_DEATH(
      {
        auto guard = state.lock();
        (void)gone.create_menu({});
      },
      "App::create_menu waits for the main thread");
  // Without the lock the same calls just fail.
  EXPECT_FALSE(gone.create_window({.label = "main"}));
  EXPECT_FALSE(gone.create_menu({}));
}

}  // namespace
}  // namespace tarnell::context
