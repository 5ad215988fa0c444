#pragma once
// A deadline for a step that can only fail by never returning (a join, a destructor that joins):
// past it the test fails with the caller's message and the program ends, instead of hanging.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <thread>

namespace zep::test {

// Runs `step` on a thread of its own and waits up to `limit` for it. A step still running then
// cannot be taken back (its thread and what it touches stay in use), so the failure is recorded
// and the program ends at once with exit code 1.
inline void finishWithin(std::chrono::milliseconds limit, const std::string& what, std::function<void()> step) {
  std::packaged_task<void()> task(std::move(step));
  std::future<void> done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(limit) == std::future_status::ready) {
    runner.join();
    done.get();
    return;
  }
  ADD_FAILURE() << what << " (not done after " << limit.count() << " ms)";
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace zep::test
