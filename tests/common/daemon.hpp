#pragma once
#include <string>

namespace tarnell::test {

// Starts a helper server for the rest of the test program, found on PATH: argv[0] is the program,
// the list ends with a null pointer. The server writes one line to its descriptor 3 once it is
// ready (a display number, a bus address), which ends up in `reported`. It is stopped when the
// test program exits. Returns an empty text on success, else why it failed; `missing` names the
// package to install when the program cannot be started.
std::string start_reporting_daemon(const char* const argv[], const std::string& missing, std::string& reported);

}  // namespace tarnell::test
