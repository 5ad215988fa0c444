#pragma once
// Running one command-line operation on the run's async runtime, under a console-interrupt
// watch that cancels the run's token on Ctrl+C.

#include <functional>

#include "platform/console.hpp"
#include "context/launcher_context.hpp"
#include "startup/cli.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

// The operation of a run: takes the run's cancellation token, returns an exit code or an error.
using CliOperation = std::function<Task<Result<int>>(CancellationToken)>;

// Waits, on the blocking pool, for the first console interrupt of the process and cancels the
// token when it arrives; ends without cancelling when the watch is stopped.
Task<void> watch_console_interrupt(CancellationToken token, platform::ConsoleInterruptWatch& watch);

// Creates the run's token, starts the interrupt watch (a watch that cannot be set up cancels the
// token at once), awaits the operation, then stops the watch and returns the operation's result.
Task<Result<int>> run_cli_operation(CliOperation operation);

// The command-line run of the program entry: `cli_main` on a copy of the context under the
// interrupt watch.
Task<Result<int>> run_cli(const CommandLine& command_line, context::Host host);

// The process exit code for an operation's code: the low byte, except that a failure whose low
// byte is 0 becomes 1, so that no failure reads as success.
int process_exit_code(long long code);

}  // namespace tarnell::startup
