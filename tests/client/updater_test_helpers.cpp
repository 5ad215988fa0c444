/*
 * Lets a test run part of itself in a separate process: the running test binary is started again
 * with a filter that selects one disabled test, optionally through a wrapper program. The two
 * sides talk over the child's stderr, one line per finding, while stdin stays open as a pipe for
 * the parent to hold or close. run_mount_probe reads the lines until the report ends, then closes
 * stdin and waits for the child.
 */
#include "updater_test_helpers.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <sstream>

namespace tarnell::test {

platform::ChildProcess start_probe(std::string_view test, const std::vector<std::string>& environment,
                                   const std::vector<std::string>& wrapper) {
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe");
  platform::ProcessRequest request;
  std::vector<std::string> arguments;
  if (!wrapper.empty()) {
    // The wrapper's first item becomes the program, and this binary follows the wrapper's own
    // arguments, so the test flags added below reach the binary.
    request.program = wrapper.front();
    arguments.assign(wrapper.begin() + 1, wrapper.end());
    arguments.push_back(self.string());
  } else {
    request.program = self;
  }
  arguments.push_back("--gtest_also_run_disabled_tests");
  arguments.push_back("--gtest_filter=" + std::string(test));
  request.arguments = std::move(arguments);
  request.environment = platform::current_environment();
  for (const auto& item : environment) {
    // Split at the first '=', so a value may contain more of them.
    auto eq = item.find('=');
    platform::set_environment_variable(request.environment, item.substr(0, eq), item.substr(eq + 1));
  }
  request.stdin_mode = platform::StreamMode::pipe;
  request.stdout_mode = platform::StreamMode::null;
  request.stderr_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(request);
  EXPECT_TRUE(child) << (child ? "" : child.error().full_text());
  return child ? std::move(*child) : platform::ChildProcess();
}

std::vector<std::string> run_mount_probe(std::string_view test, const std::filesystem::path& folder) {
  auto probe = start_probe(test, {"TARNELL_PROBE_DIR=" + folder.string()}, {"unshare", "--map-root-user", "--mount"});
  std::vector<std::string> lines;
  for (std::string line = read_report_line(probe); !line.empty(); line = read_report_line(probe)) lines.push_back(line);
  probe.stdin_pipe().close();
  (void)probe.wait();
  return lines;
}

std::string read_report_line(platform::ChildProcess& child) {
  std::string line;
  char c;
  while (child.stderr_pipe().is_open()) {
    // One byte per read, so nothing of the next line is taken from the pipe and lost between
    // calls.
    auto n = child.stderr_pipe().read(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') break;
    line += c;
  }
  return line;
}

void report_line(std::string_view line) {
  std::string text = std::string(line) + "\n";
  (void)!::write(2, text.data(), text.size());
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();  // in bulk: a character iterator is slow in an unoptimised build
  return std::move(bytes).str();
}

}  // namespace tarnell::test
