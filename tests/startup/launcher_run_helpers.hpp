#pragma once
// Runs the real launcher program as a child process and captures what it wrote.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarnell::test {

struct LauncherRun {
  int exit_code = -1;  // -1 when a signal ended it
  std::string out;
  std::string err;
};

// The program of this build.
std::filesystem::path launcher_binary();

// A folder with its own copy of the program and its toolkit half, so files can be put beside it.
std::filesystem::path copy_launcher_into(const std::filesystem::path& folder);

// Runs `program` with `arguments` and exactly `environment` (plus PATH when it has none), with
// `input` on standard input.
LauncherRun run_launcher(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, const std::string& input = {});

}  // namespace tarnell::test
