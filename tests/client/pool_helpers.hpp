#pragma once
// Runs a test's body on a blocking-pool thread of a runtime of its own, as the client's file
// work runs in the program.

#include <cstddef>
#include <utility>

#include "support/async.hpp"

namespace tarnell::test {

// Runs `fn` on a blocking-pool thread of a runtime with `blocking` pool threads.
template <class F>
auto on_pool(std::size_t blocking, F fn) {
  Runtime rt(2, blocking);
  return rt.block_on(run_blocking(std::move(fn)));
}

}  // namespace tarnell::test
