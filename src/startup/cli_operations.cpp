#include "startup/cli_operations.hpp"

#include "platform/console.hpp"

namespace tarnell::startup {

namespace {

// An operation whose services this build does not have yet refuses plainly, never pretending
// success.
Task<Result<int>> unavailable(const std::string& command) {
  co_return fail("Операция " + command + " в этой сборке лаунчера недоступна");
}

}  // namespace

Task<Result<int>> cli_main(const CommandLine& command_line, session::Host host, CancellationToken token) {
  (void)host;
  (void)token;
  if (command_line.is("help")) {
    platform::write_standard_output(usage_text());
    co_return 0;
  }
  const std::string command = command_line.command.value_or("");
  co_return co_await unavailable(command);
}

}  // namespace tarnell::startup
