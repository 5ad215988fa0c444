// Game process descriptors (pidfd) and the game's SOCK_SEQPACKET input socket.

#include "platform/game_link.hpp"
#include "platform/linux/fd_wait.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace zep::platform {

GameProcess::~GameProcess() {
  if (fd_ >= 0) ::close(fd_);
}

bool GameProcess::open(std::uint32_t pid) {
  if (pid == 0 || pid > 0x7fffffff) return false;
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
  if (fd < 0) return false;
  ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  fd_ = static_cast<int>(fd);
  pid_ = pid;
  return true;
}

bool GameProcess::alive() const {
  if (fd_ < 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int n = ::poll(&p, 1, 0);
  return n == 0;  // a process descriptor becomes readable when the process ends
}

std::optional<std::string> GameProcess::imagePath() const {
  if (fd_ < 0) return std::nullopt;
  std::string link = "/proc/" + std::to_string(pid_) + "/exe";
  std::vector<char> buffer(32768);
  ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
  if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size()) return std::nullopt;
  // The path was read by pid: it counts only when that pid is still our process.
  if (!alive()) return std::nullopt;
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

std::optional<std::string> game_socket_path(std::uint32_t pid) {
  const char* dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') return std::nullopt;
  std::string path = std::string(dir) + "/ZepStreamInput." + std::to_string(pid);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return std::nullopt;
  return path;
}

ConnectResult GameSocket::connect(const std::string& path) {
  close();
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return ConnectResult::failed;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    ::close(fd);
    // No socket, nobody listening on it, or its queue is full: the game's pipe is not there yet
    // or busy.
    if (error == ENOENT || error == ECONNREFUSED || error == EAGAIN) return ConnectResult::absent_or_busy;
    return ConnectResult::failed;
  }
  fd_ = fd;
  return ConnectResult::connected;
}

void GameSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::optional<GameSocket::Peer> GameSocket::peer() const {
  ucred cred{};
  socklen_t size = sizeof cred;
  if (fd_ < 0 || ::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 || cred.pid <= 0) return std::nullopt;
  return Peer{static_cast<std::uint32_t>(cred.pid), static_cast<std::uint32_t>(cred.uid)};
}

bool GameSocket::send(const void* data, std::size_t size, int timeout_ms) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<std::size_t>(n) == size;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd_, POLLOUT, deadline)) return false;
  }
}

bool GameSocket::receive(void* data, std::size_t size, int timeout_ms) {
  if (fd_ < 0) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // MSG_TRUNC returns the record's real length, so a longer record is seen as such.
    ssize_t n = ::recv(fd_, data, size, MSG_DONTWAIT | MSG_TRUNC);
    if (n >= 0) return static_cast<std::size_t>(n) == size;  // 0: the game closed its end
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    if (!wait_for(fd_, POLLIN, deadline)) return false;
  }
}

std::uint32_t current_uid() { return static_cast<std::uint32_t>(::getuid()); }

}  // namespace zep::platform
