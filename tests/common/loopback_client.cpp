/*
 * Exchanges raw bytes with a loopback listener over one blocking connection per call. Both calls
 * connect through the same helper, which reports failure as -1 and leaves the reason in errno.
 */
#include "common/loopback_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tarnell::test {

namespace {

// A connected socket, -1 with errno set when the connection failed.
int connect_loopback(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // close may change errno, and loopback_refused tells a refusal from other failures by it.
    const int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

}  // namespace

std::optional<std::string> loopback_exchange(std::uint16_t port, const std::string& bytes, bool end_sending) {
  const int fd = connect_loopback(port);
  if (fd < 0) return std::nullopt;
  for (std::size_t sent = 0; sent < bytes.size();) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would end the test program.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the peer may refuse the rest; what it answered is still read
    sent += static_cast<std::size_t>(n);
  }
  if (end_sending) ::shutdown(fd, SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // End of stream and a reset both end here, keeping what has arrived.
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

bool loopback_refused(std::uint16_t port) {
  const int fd = connect_loopback(port);
  if (fd >= 0) {
    ::close(fd);
    return false;
  }
  return errno == ECONNREFUSED;
}

}  // namespace tarnell::test
