/*
 * Runs a launcher program as a child process for tests and gathers its output and exit code into
 * one LauncherRun. The path that copy_launcher_into returns can be passed to run_launcher. A run
 * spawns the child, writes and closes its input, drains both output pipes, then waits for the exit
 * status.
 */
#include "startup/launcher_run_helpers.hpp"

#include <signal.h>

#include <cstdlib>
#include <thread>

#include "platform/process.hpp"

namespace tarnell::test {

std::filesystem::path launcher_binary() { return std::filesystem::path(TARNELL_BINARY_DIR) / "Tarnell.Launcher"; }

std::filesystem::path copy_launcher_into(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  auto target = folder / "Tarnell.Launcher";
  std::filesystem::copy_file(launcher_binary(), target, std::filesystem::copy_options::overwrite_existing);
  // The toolkit half that the program loads from its own folder when it opens its window.
  std::filesystem::copy_file(launcher_binary().parent_path() / "libtarnell-desktop.so",
                             folder / "libtarnell-desktop.so", std::filesystem::copy_options::overwrite_existing);
  return target;
}

LauncherRun run_launcher(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environment, const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // a program that ends before reading its input
  platform::ProcessRequest request;
  request.program = program;
  request.arguments = arguments;
  for (const auto& [name, value] : environment) request.environment.push_back(name + "=" + value);
  if (!environment.contains("PATH")) request.environment.push_back("PATH=/usr/bin:/bin");
  // Sanitizer settings of the test run reach the program too.
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(name)) request.environment.push_back(std::string(name) + "=" + v);
  request.stdin_mode = platform::StreamMode::pipe;
  request.stdout_mode = platform::StreamMode::pipe;
  request.stderr_mode = platform::StreamMode::pipe;
  LauncherRun run;
  auto child = platform::spawn_process(request);
  // A failed start keeps exit_code at -1, as a signal does; the text in err tells the two apart.
  if (!child) {
    run.err = "spawn failed: " + child.error().message;
    return run;
  }
  std::string err;
  // Standard error drains on its own thread, since a child blocked on a full error pipe would
  // never finish the output read below. The thread owns err until the join.
  std::thread err_reader([&] {
    auto all = child->stderr_pipe().read_to_end(1 << 24);
    if (all) err = std::move(*all);
  });
  (void)child->stdin_pipe().write_all(input);
  // Closing marks the end of input; a child that reads to the end would otherwise wait forever.
  child->stdin_pipe().close();
  auto out = child->stdout_pipe().read_to_end(1 << 24);
  err_reader.join();
  if (out) run.out = std::move(*out);
  run.err = std::move(err);
  auto status = child->wait();
  if (status && status->signal == 0) run.exit_code = status->code;
  return run;
}

}  // namespace tarnell::test
