#include "common/xvfb.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

extern char** environ;

namespace tarnell::test {

namespace {

pid_t server_pid = -1;

void stop_server() {
  if (server_pid > 0) {
    kill(server_pid, SIGTERM);
    int status = 0;
    waitpid(server_pid, &status, 0);
    server_pid = -1;
  }
}

std::string start() {
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::string displayfd = "3";
  const char* argv[] = {"Xvfb", "-displayfd", displayfd.c_str(), "-screen", "0", "1280x900x24",
                        "-nolisten", "tcp", "-noreset", nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return "Xvfb could not be started (is the package xvfb installed?)";
  }
  server_pid = pid;
  std::atexit(stop_server);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (number.empty()) return "Xvfb did not report its display";
  setenv("DISPLAY", (":" + number).c_str(), 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  unsetenv("WAYLAND_DISPLAY");
  if (!std::getenv("XDG_RUNTIME_DIR")) {
    auto dir = std::filesystem::temp_directory_path() / ("tarnell-xdg-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    chmod(dir.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  return {};
}

}  // namespace

std::string ensure_display() {
  static std::once_flag once;
  static std::string result;
  std::call_once(once, [] { result = start(); });
  return result;
}

}  // namespace tarnell::test

// Every program that opens a display links this file. The toolkit, font and script-engine
// libraries keep caches for the life of the process that the leak checker reports at exit; those
// reports are theirs, not ours. Every other sanitizer check stays on, and code that never opens a
// display keeps full leak checking in its own test programs.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libpango-1.0.so\n"
         "leak:libpangocairo-1.0.so\n"
         "leak:libpangoft2-1.0.so\n"
         "leak:libharfbuzz.so\n"
         "leak:libgtk-3.so\n"
         "leak:libgdk-3.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n"
         "leak:libwebkit2gtk-4.1.so\n"
         "leak:libcairo.so\n"
         "leak:libgdk_pixbuf-2.0.so\n";
}
