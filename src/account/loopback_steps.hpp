#pragma once
// Steps shared by the account subsystem's loopback listeners (the sign-in return and the launch
// listener): socket errors as values and a time limit on one step.

#include <chrono>
#include <optional>
#include <utility>

#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account::loopback {

inline Error io_error(const asio::error_code& ec) {
  Error error(ec.message());
  if (ec.category() == asio::system_category()) error.os_error = ec.value();
  return error;
}

// Runs `work` for at most `limit`; none when the time ran out first (the work is then cancelled).
// Both run on the caller's executor, which must be a strand when the runtime has several threads.
template <class T>
Task<std::optional<T>> within(std::chrono::steady_clock::duration limit, Task<T> work) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (std::move(work) || timer.async_wait(asio::use_awaitable));
  if (outcome.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(outcome));
}

}  // namespace tarnell::account::loopback
