#include "startup/cli_run.hpp"

#include <memory>

#include "startup/cli_operations.hpp"

namespace tarnell::startup {

Task<void> watch_console_interrupt(CancellationToken token, platform::ConsoleInterruptWatch& watch) {
  bool interrupted = co_await run_blocking([&watch] { return watch.wait(); });
  if (interrupted) token.cancel();
}

Task<Result<int>> run_cli_operation(CliOperation operation) {
  CancellationToken token;
  auto watch = platform::ConsoleInterruptWatch::start();
  std::optional<TaskSet> watcher;
  if (watch) {
    watcher.emplace(co_await asio::this_coro::executor);
    watcher->spawn(watch_console_interrupt(token, *watch));
  } else {
    // Without a way to see Ctrl+C the run could not be stopped: it is cancelled instead.
    token.cancel();
  }
  Result<int> result = co_await operation(token);
  if (watcher) {
    watch->stop();
    co_await watcher->wait();
  }
  co_return result;
}

Task<Result<int>> run_cli(const CommandLine& command_line, context::Host host) {
  // `host` lives in this coroutine's frame until the operation has ended; the operation gets a
  // copy of its own.
  const context::Host* context = &host;
  // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
  CliOperation operation = [&command_line, context](CancellationToken token) {
    return cli_main(command_line, context::clone_host(*context), std::move(token));
  };
  co_return co_await run_cli_operation(std::move(operation));
}

int process_exit_code(long long code) {
  int low = static_cast<int>(static_cast<unsigned long long>(code) & 0xFF);
  if (code != 0 && low == 0) return 1;
  return low;
}

}  // namespace tarnell::startup
