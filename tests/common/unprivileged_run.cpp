// The unprivileged rerun of one test: the program copies, setpriv, and the check of the outcome.

#include "common/unprivileged_run.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.hpp"
#include "platform/process.hpp"

namespace tarnell::test {

namespace fs = std::filesystem;

namespace {
constexpr unsigned kNobody = 65534;
}

bool run_unprivileged(const std::vector<fs::path>& programs) {
  if (::geteuid() != 0) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string filter = std::string(info->test_suite_name()) + "." + info->name();
  static TempDir copies;
  static const fs::path self = [] {
    fs::permissions(copies.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path copy = copies / "self";
    const fs::path program = fs::read_symlink("/proc/self/exe");
    fs::copy_file(program, copy);
    // The shell's toolkit half, which this program and the launcher load from beside themselves.
    const fs::path desktop = program.parent_path() / "libtarnell-desktop.so";
    if (fs::exists(desktop)) fs::copy_file(desktop, copies / desktop.filename());
    // The repository's test keys, which the rerun signs its releases with.
    fs::copy(fs::path(TARNELL_SOURCE_DIR) / "tests/release/keys", copies / "keys");
    // The protected storage's key and the desktop's settings lie under the user's home.
    fs::create_directories(copies / "home");
    (void)::chown((copies / "home").c_str(), kNobody, kNobody);
    return copy;
  }();
  for (const auto& program : programs)
    if (!fs::exists(copies / program.filename())) fs::copy_file(program, copies / program.filename());
  platform::ProcessRequest request;
  request.program = "/usr/bin/setpriv";
  request.arguments = {"--reuid=65534", "--regid=65534",           "--clear-groups", "--",
                       self.native(),   "--gtest_filter=" + filter};
  request.environment = platform::current_environment();
  platform::set_environment_variable(request.environment, "TARNELL_TEST_COPIES", copies.path().native());
  platform::set_environment_variable(request.environment, "HOME", (copies / "home").native());
  platform::set_environment_variable(request.environment, "XDG_DATA_HOME", (copies / "home/share").native());
  request.stdout_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(request);
  EXPECT_TRUE(child) << child.error().full_text();
  if (!child) return false;
  auto out = child->stdout_pipe().read_to_end(1 << 22);
  auto status = child->wait();
  const std::string text = out ? *out : std::string();
  // The figures a test prints (lines "[ figure ] ...") show in the root run's output too.
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("[ figure ]")) std::printf("%s\n", line.c_str());
  EXPECT_TRUE(status && status->success()) << text;
  EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
  return false;
}

fs::path reachable_program(const fs::path& program) {
  if (const char* copies = std::getenv("TARNELL_TEST_COPIES")) {
    const fs::path copy = fs::path(copies) / program.filename();
    if (fs::exists(copy)) return copy;
  }
  return program;
}

}  // namespace tarnell::test
