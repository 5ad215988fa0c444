// The stop event on a listening Unix socket and an eventfd; SIGTERM and SIGINT set it too.

#include "platform/stop_event.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace zep::platform {

namespace {

// Raises one eventfd from three sides: set(), the signal handler, and a connection by the same
// user to a socket named after the process id. wait() polls the eventfd and the socket together.
// The handler finds the eventfd only through this global, so signals reach just the StopEvent
// constructed last.
std::atomic<int> signal_event{-1};

// Keeps to an atomic load and write(), which are allowed inside a signal handler.
void on_signal(int) {
  int fd = signal_event.load();
  if (fd >= 0) {
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  }
}

[[noreturn]] void fail() { throw std::runtime_error("Cannot create local stop signal"); }

}  // namespace

StopEvent::StopEvent() {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') fail();
  path_ = std::string(dir) + "/Zep.Stream.Stop." + std::to_string(::getpid());
  // The terminating zero must fit too: with the 108 bytes of Linux, a path may have at most 107
  // characters.
  if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) fail();
  event_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (event_ < 0) fail();
  listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener_ < 0) {
    ::close(event_);
    fail();
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
  // A socket left by an earlier process of the same pid is replaced.
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path_.c_str());
  // Leaves the socket file without group or other access; the mask is process-wide, so it is put
  // back right after the bind.
  mode_t old = ::umask(0077);
  int bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old);
  if (bound != 0 || ::listen(listener_, 8) != 0) {
    ::close(listener_);
    ::close(event_);
    fail();
  }
  // Stored before the handlers are installed, so that the first signal already finds the
  // descriptor.
  signal_event.store(event_);
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGTERM, &action, nullptr);
  ::sigaction(SIGINT, &action, nullptr);
}

StopEvent::~StopEvent() {
  // The handlers go before the descriptor is withdrawn and closed, so a later signal does not
  // write to a closed one.
  signal(SIGTERM, SIG_DFL);
  signal(SIGINT, SIG_DFL);
  signal_event.store(-1);
  ::close(listener_);
  ::unlink(path_.c_str());
  ::close(event_);
}

void StopEvent::set() {
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(event_, &one, sizeof one);
}

// Takes connections until the non-blocking accept has none left; no data is read, since connecting
// is itself the request.
void StopEvent::acceptPending() {
  std::lock_guard lock(accept_mutex_);
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;
    ucred cred{};
    socklen_t size = sizeof cred;
    // Only a process of this user may stop the host.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) == 0 && cred.uid == ::getuid()) set();
    ::close(fd);
  }
}

bool StopEvent::wait(int ms) {
  // A fixed deadline keeps interruptions from prolonging the wait: wait(1000) interrupted after
  // 300 ms polls again for at most 700.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    pollfd p[2] = {{event_, POLLIN, 0}, {listener_, POLLIN, 0}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(p, 2, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (n < 0 && errno != EINTR) return false;
    if (n > 0 && (p[0].revents & POLLIN)) return true;  // never read: the event stays set
    if (n > 0 && (p[1].revents & POLLIN)) {
      acceptPending();
      // Passes over the deadline check, so a stop accepted at the last moment is still seen by the
      // next poll.
      continue;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

}  // namespace zep::platform
