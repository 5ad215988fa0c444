#include "platform/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnell::platform {

static_assert(sizeof(struct termios) <= 64, "termios does not fit the saved area");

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
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nobody reads this stream: the bytes are dropped
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}
}  // namespace

void write_standard_output(std::string_view bytes) { write_fd(1, bytes); }
void write_standard_error(std::string_view bytes) { write_fd(2, bytes); }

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

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size != 0) ::explicit_bzero(data, size);
}

Result<TerminalSession> TerminalSession::open(const char* device) {
  TerminalSession session;
  session.fd_ = ::open(device, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (session.fd_ < 0) return fail_os(errno);
  struct termios saved{};
  if (::tcgetattr(session.fd_, &saved) != 0) return fail_os(errno);
  std::memcpy(session.saved_, &saved, sizeof saved);
  struct termios raw = saved;
  // No echo, no line editing and no signal keys: every key arrives as its byte. Output
  // processing stays as it was, so a line feed still returns the cursor.
  raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR);
  raw.c_cc[VMIN] = 1;
  raw.c_cc[VTIME] = 0;
  if (::tcsetattr(session.fd_, TCSAFLUSH, &raw) != 0) return fail_os(errno);
  session.modified_ = true;
  return session;
}

TerminalSession::TerminalSession(TerminalSession&& other) noexcept
    : fd_(other.fd_), modified_(other.modified_) {
  std::memcpy(saved_, other.saved_, sizeof saved_);
  other.fd_ = -1;
  other.modified_ = false;
}

TerminalSession::~TerminalSession() {
  (void)restore();
  if (fd_ >= 0) ::close(fd_);
}

Status TerminalSession::restore() {
  if (!modified_ || fd_ < 0) return {};
  struct termios saved{};
  std::memcpy(&saved, saved_, sizeof saved);
  modified_ = false;
  for (;;) {
    if (::tcsetattr(fd_, TCSANOW, &saved) == 0) return {};
    if (errno != EINTR) return fail_os(errno);
  }
}

Status TerminalSession::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  ::tcdrain(fd_);
  return {};
}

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

}  // namespace tarnell::platform
