// The console interrupt watch and the standard streams.

#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "platform/console.hpp"

namespace tarnell::platform {
namespace {

TEST(ConsoleInterrupt, AnInterruptWakesTheWatchInsteadOfEndingTheProcess) {
  auto watch = ConsoleInterruptWatch::start();
  ASSERT_TRUE(watch) << watch.error().message;
  // A second watch at the same time is refused.
  EXPECT_FALSE(ConsoleInterruptWatch::start());
  bool woke = false;
  std::thread waiter([&] { woke = watch->wait(); });
  ASSERT_TRUE(raise_console_interrupt());
  waiter.join();
  EXPECT_TRUE(woke);
  // An interrupt that came earlier is not lost.
  EXPECT_TRUE(watch->wait());
}

TEST(ConsoleInterrupt, StopWakesTheWatchAndTheOldHandlingReturns) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  {
    auto watch = ConsoleInterruptWatch::start();
    ASSERT_TRUE(watch);
    bool woke = true;
    std::thread waiter([&] { woke = watch->wait(); });
    watch->stop();
    waiter.join();
    EXPECT_FALSE(woke);
  }
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
  // And a new watch can start again.
  EXPECT_TRUE(ConsoleInterruptWatch::start());
}

TEST(StandardStreams, WritesToAClosedReaderAreDropped) {
  prepare_standard_streams();  // ignores SIGPIPE, as the program does at start
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  int saved = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  write_standard_output("nobody reads this\n");  // neither a crash nor a signal
  ::dup2(saved, 1);
  ::close(saved);
  SUCCEED();
}

}  // namespace
}  // namespace tarnell::platform
