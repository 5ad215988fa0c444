// Child processes: explicit argument list and environment, working folder, pipes, exit status,
// and nothing but the three standard streams inherited.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include "common/temp_dir.hpp"
#include "platform/process.hpp"

namespace tarnell::platform {
namespace {

struct Captured {
  ExitStatus status;
  std::string out, err;
};

// Runs a child with all three streams piped, feeds it the input and collects output and status. If
// the start fails, the failure is recorded and an empty result comes back.
Captured run(ProcessRequest request, const std::string& input = {}) {
  request.stdin_mode = StreamMode::pipe;
  request.stdout_mode = StreamMode::pipe;
  request.stderr_mode = StreamMode::pipe;
  auto child = spawn_process(request);
  EXPECT_TRUE(child) << (child ? "" : child.error().message);
  Captured c;
  if (!child) return c;
  // Error output is drained on its own thread: a child that fills one pipe while the parent waits
  // on the other would otherwise stall both. Each stream is capped at 1 << 20 = 1,048,576 bytes,
  // and a failed read shows up as "?".
  std::thread err([&] { c.err = child->stderr_pipe().read_to_end(1 << 20).value_or("?"); });
  // All input goes in before any output is read, so keep it small enough for the pipe buffers.
  EXPECT_TRUE(child->stdin_pipe().write_all(input));
  // The child sees the end of its input only once this end is closed; cat would otherwise never
  // finish.
  child->stdin_pipe().close();
  c.out = child->stdout_pipe().read_to_end(1 << 20).value_or("?");
  // The thread writes into c, so it must be done before c is returned.
  err.join();
  auto st = child->wait();
  EXPECT_TRUE(st);
  if (st) c.status = *st;
  return c;
}

// With sh -c the word after the script becomes $0, so arguments added later start at $1. The child
// gets just the listed environment, nothing from the test process.
ProcessRequest shell(const std::string& script, std::vector<std::string> env = {"PATH=/usr/bin:/bin"}) {
  ProcessRequest request;
  request.program = "sh";
  request.arguments = {"-c", script, "script-name"};
  request.environment = std::move(env);
  return request;
}

TEST(ChildProcess, ArgumentsEnvironmentFolderAndStatus) {
  test::TempDir dir;
  // printf repeats its format for each argument, which puts every value in its own brackets. HOME
  // is not in the list, so the script prints unset, and $(x) in FOO must arrive as plain text.
  auto request = shell("printf '[%s]' \"$0\" \"$1\" \"$FOO\" \"${HOME-unset}\"; pwd; echo oops >&2; exit 3",
                       {"PATH=/usr/bin:/bin", "FOO=a b;$(x)"});
  request.arguments.push_back("one arg with spaces");
  request.working_folder = dir.path();
  auto c = run(request);
  EXPECT_EQ(c.out, "[script-name][one arg with spaces][a b;$(x)][unset]" + dir.path().string() + "\n");
  EXPECT_EQ(c.err, "oops\n");
  EXPECT_EQ(c.status.code, 3);
  EXPECT_EQ(c.status.signal, 0);
  EXPECT_FALSE(c.status.success());
}

TEST(ChildProcess, StandardInputPipeAndSignalEnding) {
  auto cat = run(shell("cat; echo done"), "line one\nline two\n");
  EXPECT_EQ(cat.out, "line one\nline two\ndone\n");
  EXPECT_TRUE(cat.status.success());

  // The shell signals itself through $$, so the status carries a signal and not an exit code.
  auto killed = run(shell("kill -TERM $$; sleep 5"));
  EXPECT_EQ(killed.status.signal, SIGTERM);
  EXPECT_FALSE(killed.status.success());
}

TEST(ChildProcess, OnlyTheStandardStreamsReachTheChild) {
  // Deliberately without close-on-exec, and numbered well above the descriptors the shell opens
  // for itself, so a descriptor of the shell's own glob is never mistaken for the leaked one.
  int opened = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(opened, 3);
  // F_DUPFD takes the lowest free number from 200 upwards and leaves close-on-exec off, so only
  // spawn_process can keep the descriptor from the child.
  int leaked = ::fcntl(opened, F_DUPFD, 200);
  ::close(opened);
  ASSERT_GE(leaked, 200);
  auto c = run(shell("for f in /proc/self/fd/*; do echo ${f##*/}; done"));
  ::close(leaked);
  // The shell's own glob reads the folder through one descriptor of its own.
  std::string out = c.out;
  EXPECT_NE(out.find("0\n1\n2\n"), std::string::npos) << out;
  // The line feeds on both sides make this match a whole line: 200 is not found inside 1200.
  EXPECT_EQ(out.find("\n" + std::to_string(leaked) + "\n"), std::string::npos) << out;
}

TEST(ChildProcess, IgnoredSignalsAreResetForTheChild) {
  // Ignored signals stay ignored across exec, unlike handlers, so the child would inherit both
  // unless they are reset.
  auto old_pipe = std::signal(SIGPIPE, SIG_IGN);
  auto old_int = std::signal(SIGINT, SIG_IGN);
  auto c = run(shell("grep SigIgn /proc/self/status"));
  // Restored before the checks, because a failing ASSERT leaves the test at once.
  std::signal(SIGPIPE, old_pipe);
  std::signal(SIGINT, old_int);
  ASSERT_TRUE(c.out.starts_with("SigIgn:\t")) << c.out;
  // The label with its tab is eight characters, and a hexadecimal mask follows. Signal n is bit n
  // - 1: SIGINT, 2, is 0x2 and SIGPIPE, 13, is 0x1000.
  unsigned long long ignored = std::stoull(c.out.substr(8), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << c.out;
  EXPECT_EQ(ignored & (1ull << (SIGINT - 1)), 0u) << c.out;
}

TEST(ChildProcess, StartFailuresAreErrors) {
  ProcessRequest missing;
  missing.program = "no-such-program-anywhere";
  missing.environment = {"PATH=/usr/bin:/bin"};
  auto a = spawn_process(missing);
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().is_not_found());

  ProcessRequest absolute = missing;
  absolute.program = "/nonexistent/program";
  auto b = spawn_process(absolute);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().is_not_found());

  auto bad_folder = shell("true");
  bad_folder.working_folder = "/nonexistent/folder";
  // A missing working folder fails the start itself and does not surface later as an exit status.
  EXPECT_FALSE(spawn_process(bad_folder));
}

TEST(ChildProcess, ProgramLookupUsesOnlyAbsolutePathEntriesOfTheGivenEnvironment) {
  test::TempDir dir;
  dir.write("bin/tool", "#!/bin/sh\necho tool\n");
  std::filesystem::permissions(dir / "bin/tool", std::filesystem::perms::owner_all);
  auto found = find_program("tool", {"PATH=/nonexistent:" + (dir / "bin").string()});
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir / "bin/tool");
  // A relative entry (the current folder) is never searched.
  std::filesystem::path here = std::filesystem::current_path();
  // Moving to the tool's own folder makes the check count: the empty entry and the dot in PATH
  // both mean the current folder and would find it if they were searched.
  std::filesystem::current_path(dir / "bin");
  auto relative = find_program("tool", {"PATH=:.:bin"});
  std::filesystem::current_path(here);
  EXPECT_FALSE(relative);
  // Without PATH in the given list there is no fallback to a default or to this process's own
  // PATH.
  EXPECT_FALSE(find_program("tool", {}));
}

TEST(ChildProcess, WaitingAndEnvironmentEdits) {
  auto request = shell("sleep 0.2");
  auto child = spawn_process(request);
  ASSERT_TRUE(child);
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  // The child is still asleep: the query succeeds, but there is no status yet.
  EXPECT_FALSE(early->has_value());
  auto st = child->wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  EXPECT_TRUE(child->wait());                // a second wait repeats the first result
  EXPECT_TRUE(child->send_signal(SIGTERM));  // the child is gone; nothing to do

  std::vector<std::string> env = {"A=1", "AB=2", "B=3"};
  // The old A=1 goes and the new value ends up last. Names are compared whole, so AB stays, and
  // the value may itself contain an equals sign.
  set_environment_variable(env, "A", "x=y");
  remove_environment_variable(env, "B");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=x=y"}));
  EXPECT_EQ(find_environment_variable(env, "A"), "x=y");
  EXPECT_EQ(find_environment_variable(env, "AB"), "2");
  EXPECT_FALSE(find_environment_variable(env, "C"));
}

// A variable the launcher sets for its own libraries reaches them through this process's
// environment but not the programs it starts; one the user set keeps the user's value.
TEST(ChildProcess, OwnVariablesStayOutOfStartedPrograms) {
  ::setenv("TARNELL_TEST_USER_SET", "user", 1);
  // Refused because the variable is already set. The next two fail on the name, which may be
  // neither empty nor contain an equals sign.
  EXPECT_FALSE(set_own_environment_variable("TARNELL_TEST_USER_SET", "own"));
  EXPECT_FALSE(set_own_environment_variable("TARNELL_TEST=BAD", "x"));
  EXPECT_FALSE(set_own_environment_variable("", "x"));
  ASSERT_TRUE(set_own_environment_variable("TARNELL_TEST_OWN", "own"));
  EXPECT_STREQ(::getenv("TARNELL_TEST_OWN"), "own");
  EXPECT_STREQ(::getenv("TARNELL_TEST_USER_SET"), "user");

  // getenv still sees the launcher's own variable, but this list, meant for children, leaves it
  // out.
  std::vector<std::string> env = current_environment();
  EXPECT_FALSE(find_environment_variable(env, "TARNELL_TEST_OWN"));
  EXPECT_EQ(find_environment_variable(env, "TARNELL_TEST_USER_SET"), "user");
  auto c = run(shell("printf '[%s][%s]' \"${TARNELL_TEST_OWN-unset}\" \"$TARNELL_TEST_USER_SET\"", env));
  EXPECT_EQ(c.out, "[unset][user]");
  ::unsetenv("TARNELL_TEST_USER_SET");
}

}  // namespace
}  // namespace tarnell::platform
