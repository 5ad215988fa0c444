// The run of one operation: Ctrl+C cancels the run's token, and the watch goes away afterwards.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>

#include "startup/cli_run.hpp"

namespace tarnell::startup {
namespace {

TEST(CliRun, AnInterruptCancelsTheRunningOperation) {
  Runtime runtime(2, 2);
  auto result = runtime.block_on(run_cli_operation([](CancellationToken token) -> Task<Result<int>> {
    EXPECT_FALSE(token.is_cancelled());
    EXPECT_TRUE(platform::raise_console_interrupt());  // as a Ctrl+C at the hidden prompt does
    // An operation that only ends through its token, as a check or an update does.
    auto slept = co_await sleep_for(std::chrono::seconds(60), token);
    if (!slept) co_return fail(slept.error());
    co_return 0;
  }));
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().is_cancelled());
}

TEST(CliRun, TheOperationsResultPassesAndTheWatchEnds) {
  struct sigaction before {};
  ::sigaction(SIGINT, nullptr, &before);
  Runtime runtime(2, 2);
  for (int round = 0; round < 2; ++round) {  // a second run can watch again
    auto result = runtime.block_on(run_cli_operation(
        [](CancellationToken token) -> Task<Result<int>> { co_return token.is_cancelled() ? -1 : 7; }));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, 7);
  }
  auto failed = runtime.block_on(run_cli_operation(
      [](CancellationToken) -> Task<Result<int>> { co_return fail("Пустая проверка перед запуском"); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "Пустая проверка перед запуском");
  struct sigaction after {};
  ::sigaction(SIGINT, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(CliRun, ExitCodesNeverTurnAFailureIntoSuccess) {
  struct Case {
    long long code;
    int expected;
  } cases[] = {{0, 0},    {1, 1},           {2, 2},   {3, 3},    {255, 255},
               {256, 1},  {257, 1},         {512, 1}, {-1, 255}, {0x100000000LL, 1},
               {-256, 1}, {0xC0000005LL, 5}};
  for (const auto& c : cases) EXPECT_EQ(process_exit_code(c.code), c.expected) << c.code;
}

}  // namespace
}  // namespace tarnell::startup
