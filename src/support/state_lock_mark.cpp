// The failures of the state-lock check: a message on standard error, then the program ends (a
// debug build's assertion; release builds never get here).

#include "support/state_lock_mark.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace tarnell::detail {
namespace {

[[noreturn]] void fail_with(const std::string& text) {
  std::fputs(text.c_str(), stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void state_lock_wait_refused(std::string_view call) {
  fail_with("state lock check: " + std::string(call) +
            " waits for the main thread, and this thread holds the state lock\n");
}

void state_lock_released_elsewhere() {
  fail_with("state lock check: the state lock was released on a thread that does not hold it\n");
}

}  // namespace tarnell::detail
