/*
 * Runs the launcher as a child process and lets a test wait on its exit, its standard error text
 * or the saves of a file. A reader thread moves the error pipe into a string shared under a mutex
 * and wakes the waiters through a condition variable. Saves come from an inotify queue, drained
 * without blocking on each count. The waits take an absolute deadline, so several in a row can
 * share one limit.
 */
#include "startup/desktop_run_helpers.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "startup/launcher_run_helpers.hpp"

namespace tarnell::test {

namespace {

// Milliseconds to the deadline for poll(), at least 0.
int poll_wait(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // A negative timeout would make poll() wait without end. A deadline 90 s away gives 60,000, and
  // the caller's loop polls again.
  return int(std::clamp<long long>(left.count(), 0, 60'000));
}

}  // namespace

Launcher::Launcher(std::vector<std::string> arguments, const std::map<std::string, std::string>& env,
                   std::filesystem::path program) {
  ::signal(SIGPIPE, SIG_IGN);
  platform::ProcessRequest request;
  request.program = program.empty() ? launcher_binary() : std::move(program);
  request.arguments = std::move(arguments);
  for (const auto& [name, value] : env) request.environment.push_back(name + "=" + value);
  request.stdin_mode = platform::StreamMode::null;
  request.stdout_mode = platform::StreamMode::null;
  request.stderr_mode = platform::StreamMode::pipe;
  auto child = platform::spawn_process(request);
  if (!child) {
    ADD_FAILURE() << "the launcher did not start: " << child.error().message;
    return;
  }
  // Must come before the thread starts, since the thread reads from child_.
  child_ = std::move(*child);
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      auto n = child_.stderr_pipe().read(buf);
      // Locked only after the blocking read, so err() stays usable meanwhile. Waiters woken here
      // cannot look until the append is done and the lock released.
      std::lock_guard lock(mu_);
      cv_.notify_all();
      if (!n || *n == 0) break;
      err_.append(buf, *n);
    }
  });
}

Launcher::~Launcher() {
  if (!ended()) {
    (void)child_.send_signal(SIGKILL);
    (void)child_.wait();
  }
  // The reader uses the members, so it must finish before they are destroyed.
  if (reader_.joinable()) reader_.join();
}

bool Launcher::ended() {
  if (child_.pid() < 0) return true;
  auto s = child_.try_wait();
  return !s || s->has_value();
}

std::optional<int> Launcher::exit_code(Deadline deadline) {
  // The end of the process closes its standard error and wakes the wait; the web view's helper
  // processes may hold it open a moment longer, so the process is also asked every 100 ms.
  {
    std::unique_lock lock(mu_);
    while (!ended() && std::chrono::steady_clock::now() < deadline) cv_.wait_for(lock, std::chrono::milliseconds(100));
  }
  if (!ended()) return std::nullopt;
  auto s = child_.wait();
  if (!s) return std::nullopt;
  if (s->signal != 0) {
    std::lock_guard lock(mu_);
    // Leaves the signal in the text that tests print on failure.
    err_ += "[ended by signal " + std::to_string(s->signal) + "]";
    return std::nullopt;
  }
  return s->code;
}

std::string Launcher::err() {
  std::lock_guard lock(mu_);
  return err_;
}

bool Launcher::wait_for_err(std::string_view text, Deadline deadline) {
  std::unique_lock lock(mu_);
  // Searches the whole text, so words that came earlier or split over two reads are found.
  return cv_.wait_until(lock, deadline, [&] { return err_.find(text) != std::string::npos; });
}

SaveCounter::SaveCounter(const std::filesystem::path& folder, std::string name) : name_(std::move(name)) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // Only changes after this point are counted, so create the counter before the action.
  inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
}

SaveCounter::~SaveCounter() { close(fd_); }

int SaveCounter::count() {
  alignas(inotify_event) char buf[8192];
  for (;;) {
    ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (char* p = buf; p < buf + n;) {
      auto* e = reinterpret_cast<inotify_event*>(p);
      if (e->len > 0 && name_ == e->name) ++count_;
      // The length includes the name's zero padding: "settings.json" takes 16 bytes, so the step
      // is 32.
      p += sizeof(inotify_event) + e->len;
    }
  }
  return count_;
}

bool SaveCounter::wait_for(int wanted, Deadline deadline) {
  // The total is cumulative: waiting for 2 after 1 needs one more save.
  while (count() < wanted) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    pollfd p{fd_, POLLIN, 0};
    (void)poll(&p, 1, poll_wait(deadline));
  }
  return true;
}

}  // namespace tarnell::test
