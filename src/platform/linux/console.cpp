/*
 * Gives the program its standard streams, a raw-mode terminal session and a way to wait for
 * SIGINT. A TerminalSession keeps the terminal's earlier settings from open() and puts them back
 * through restore(), at the latest in its destructor. ConsoleInterruptWatch turns the signal into
 * a byte in a pipe: the handler writes it, and wait() polls the pipe together with an eventfd that
 * stop() makes readable. The pipe's ends and the previous signal action are globals, so one watch
 * can run at a time.
 */
#include "platform/console.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <pthread.h>

#include "platform/linux/fd_write.hpp"

namespace tarnell::platform {

static_assert(sizeof(struct termios) <= 64, "termios does not fit the saved area");

// open() returns the lowest free number, so going upwards from 0 normally fills the very gap that
// was found. Without this, a file opened later could land on 1 or 2 and receive the program's
// output. With SIGPIPE ignored, writing to a closed pipe fails with EPIPE instead of ending the
// process.
void prepare_standard_streams() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) {
      int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
  ::signal(SIGPIPE, SIG_IGN);
}

namespace {
void write_fd(int fd, std::string_view bytes) {
  (void)linux_impl::write_all_fd(fd, bytes);  // nobody reads this stream: the bytes are dropped
}
}  // namespace

void write_standard_output(std::string_view bytes) { write_fd(1, bytes); }
void write_standard_error(std::string_view bytes) { write_fd(2, bytes); }

// Zero means end of input; a closed descriptor 0 counts as that too.
Result<std::size_t> read_standard_input(std::span<char> buffer) {
  for (;;) {
    ssize_t n = ::read(0, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == EBADF) return std::size_t{0};
    return fail_os(errno);
  }
}

bool standard_input_is_terminal() { return ::isatty(0) == 1; }

Result<TerminalSession> TerminalSession::open(const char* device) {
  TerminalSession session;
  session.fd_ = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (session.fd_ < 0) return fail_os(errno);
  struct termios saved {};
  if (::tcgetattr(session.fd_, &saved) != 0) return fail_os(errno);
  std::memcpy(session.saved_, &saved, sizeof saved);
  struct termios raw = saved;
  // No echo, no line editing and no signal keys: every key arrives as its byte. Output
  // processing stays as it was, so a line feed still returns the cursor.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  // With ICRNL off, the Enter key arrives as 13 and is not turned into 10.
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  // A read blocks until at least one byte is there, with no timeout.
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(session.fd_, TCSAFLUSH, &raw) != 0) return fail_os(errno);
  // Set only once the settings have changed, so the error returns above close the descriptor
  // without restoring anything.
  session.modified_ = true;
  return session;
}

TerminalSession::TerminalSession(TerminalSession&& other) noexcept : fd_(other.fd_), modified_(other.modified_) {
  std::memcpy(saved_, other.saved_, sizeof saved_);
  // The source gives up both, or its destructor would restore and close the terminal under the new
  // owner.
  other.fd_ = -1;
  other.modified_ = false;
}

TerminalSession::~TerminalSession() {
  (void)restore();
  if (fd_ >= 0) ::close(fd_);
}

Status TerminalSession::restore() {
  if (!modified_ || fd_ < 0) return {};
  struct termios saved {};
  std::memcpy(&saved, saved_, sizeof saved);
  // Cleared before the attempt, so later calls, the destructor's included, do nothing even if this
  // one fails.
  modified_ = false;
  for (;;) {
    if (::tcsetattr(fd_, TCSANOW, &saved) == 0) return {};
    if (errno != EINTR) return fail_os(errno);
  }
}

Status TerminalSession::write(std::string_view bytes) {
  TARNELL_TRY(linux_impl::write_all_fd(fd_, bytes));
  ::tcdrain(fd_);
  return {};
}

// An empty optional means that the input ended or the terminal hung up.
Result<std::optional<unsigned char>> TerminalSession::read_byte() {
  unsigned char byte = 0;
  for (;;) {
    ssize_t n = ::read(fd_, &byte, 1);
    if (n == 1) return std::optional<unsigned char>(byte);
    if (n == 0) return std::optional<unsigned char>{};
    if (errno == EINTR) continue;
    if (errno == EIO) return std::optional<unsigned char>{};  // the terminal hung up
    return fail_os(errno);
  }
}

Status raise_console_interrupt() {
  if (::kill(::getpid(), SIGINT) != 0) return fail_os(errno);
  return {};
}

namespace {
// The write end of the interrupt pipe, read by the signal handler; -1 while no watch runs.
std::atomic<int> g_interrupt_write_fd{-1};
int g_interrupt_read_fd = -1;
struct sigaction g_previous_action;

void on_interrupt(int) {
  // The handler can run between a failed call and the reading of its errno, so it must leave errno
  // as it found it.
  int saved = errno;
  int fd = g_interrupt_write_fd.load();
  if (fd >= 0) {
    char one = 1;
    (void)!::write(fd, &one, 1);
  }
  errno = saved;
}
}  // namespace

Result<ConsoleInterruptWatch> ConsoleInterruptWatch::start() {
  if (g_interrupt_write_fd.load() >= 0) return fail_os(EBUSY);
  int fds[2];
  // Non-blocking, so the handler cannot hang on a full pipe; a byte dropped then does not matter,
  // as the pipe is already readable.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail_os(errno);
  int stop_fd = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd < 0) {
    // The close calls may overwrite errno.
    int e = errno;
    ::close(fds[0]);
    ::close(fds[1]);
    return fail_os(e);
  }
  g_interrupt_read_fd = fds[0];
  // Stored before the handler is installed, so the first signal already finds the pipe.
  g_interrupt_write_fd.store(fds[1]);
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &g_previous_action) != 0) {
    int e = errno;
    g_interrupt_write_fd.store(-1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::close(stop_fd);
    g_interrupt_read_fd = -1;
    return fail_os(e);
  }
  // The runtime's threads may block SIGINT; the handler may run on any thread that does not.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ConsoleInterruptWatch watch;
  watch.active_ = true;
  watch.stop_fd_ = stop_fd;
  return watch;
}

ConsoleInterruptWatch::ConsoleInterruptWatch(ConsoleInterruptWatch&& other) noexcept
    : active_(other.active_), stop_fd_(other.stop_fd_) {
  other.active_ = false;
  other.stop_fd_ = -1;
}

ConsoleInterruptWatch::~ConsoleInterruptWatch() {
  // A moved-from watch is inactive and leaves the globals to its new owner.
  if (!active_) return;
  ::sigaction(SIGINT, &g_previous_action, nullptr);
  int write_fd = g_interrupt_write_fd.exchange(-1);
  if (write_fd >= 0) ::close(write_fd);
  if (g_interrupt_read_fd >= 0) ::close(g_interrupt_read_fd);
  g_interrupt_read_fd = -1;
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

// Returns true for an interrupt and false for a stop; if both are ready, the interrupt wins.
// Neither descriptor is read empty, so a further call gives its answer at once.
bool ConsoleInterruptWatch::wait() {
  if (!active_) return false;
  pollfd fds[2] = {{g_interrupt_read_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // waiting broke down: treat it as an interrupt, so the run is cancelled
    }
    if (fds[0].revents != 0) return true;
    if (fds[1].revents != 0) return false;
  }
}

// The eventfd's counter stays above zero, so a stop that comes before wait() is not lost.
void ConsoleInterruptWatch::stop() {
  if (stop_fd_ < 0) return;
  std::uint64_t one = 1;
  (void)!::write(stop_fd_, &one, sizeof one);
}

}  // namespace tarnell::platform
