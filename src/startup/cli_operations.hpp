#pragma once
// The operations that the command line names: `help`, and the dispatch of `doctor`, `verify`,
// `update`, `play` and `create-account` to their implementations.

#include "session/model_host.hpp"
#include "startup/cli.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

// Runs the command of `command_line` (anything but `gui`) on a copy of the launcher context with
// the options applied; returns the exit code or an error.
Task<Result<int>> cli_main(const CommandLine& command_line, session::Host host, CancellationToken token);

}  // namespace tarnell::startup
