#pragma once
// Helpers of the service-folder tests: this test program started again as a child process that
// runs one disabled probe test, a line-wise reader of its report, and reading a file whole.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace tarnell::test {

// Starts this test program running only `test` (a DISABLED_ test), with `environment` added to
// the current one; `wrapper` (a program and its arguments, such as unshare) runs it when given.
// Its stdin and stderr are pipes, its stdout is discarded.
platform::ChildProcess start_probe(std::string_view test, const std::vector<std::string>& environment,
                                   const std::vector<std::string>& wrapper = {});

// Runs `test` (a DISABLED_ probe) in a mount namespace of its own, with TARNELL_PROBE_DIR set
// to `folder`, and returns every line it reported.
std::vector<std::string> run_mount_probe(std::string_view test, const std::filesystem::path& folder);

// One line of the probe's report on stderr, without the line end; empty when it ended first.
std::string read_report_line(platform::ChildProcess& child);

// Writes one report line to stderr, for the probe side.
void report_line(std::string_view line);

// The whole content of a file (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);

}  // namespace tarnell::test
