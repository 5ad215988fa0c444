/*
 * Spawns helper servers and blocks until each has written its first line to a pipe that the child
 * sees as descriptor 3. The pids gather in a list behind a mutex, and a handler run at exit
 * terminates and reaps them.
 */
#include "common/daemon.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <vector>

extern char** environ;

namespace tarnell::test {
namespace {

std::mutex started_lock;
std::vector<pid_t> started;

void stop_started() {
  std::lock_guard lock(started_lock);
  for (pid_t pid : started) {
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
  }
  started.clear();
}

}  // namespace

std::string start_reporting_daemon(const char* const argv[], const std::string& missing, std::string& reported) {
  const std::string program = argv[0];
  int fds[2];
  if (pipe(fds) != 0) return "pipe failed";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // With this copy left open, a child that dies without reporting would never bring the read loop
  // to end of file.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return program + " could not be started (is the package " + missing + " installed?)";
  }
  {
    std::lock_guard lock(started_lock);
    // The handler is registered along with the first pid, not again for later ones.
    if (started.empty()) std::atexit(stop_started);
    started.push_back(pid);
  }
  reported.clear();
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') reported += c;
  close(fds[0]);
  if (reported.empty()) return program + " did not report that it is ready";
  return {};
}

}  // namespace tarnell::test
