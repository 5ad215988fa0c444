// Fuzz target of the game's launch channel: the input after its first byte is sent, as the game
// would, to a launch listener started as the game start starts it, and the listener's answer is
// read until it closes. When the first byte is odd, the request's bytes 4 to 35 are the token,
// so that requests get past the token to the ticket request (the sign-in site of this run is a
// closed port, so every ticket fails). The answer is nothing or the failure bytes 02 00.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "account/launch_listener.hpp"
#include "account/launch_ticket.hpp"
#include "fuzz_support.hpp"
#include "support/async.hpp"
#include "support/hex.hpp"

using namespace tarnell;

namespace {

std::vector<std::uint8_t> talk(std::uint16_t port, const std::vector<std::uint8_t>& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  fuzz::require(fd >= 0, "socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Closed with a reset, so that neither end of the hundreds of connections a second waits out
  // its time-wait on a port: each run's listener takes a new port from the same range.
  const linger reset{1, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  std::vector<std::uint8_t> reply;
  // libFuzzer's timeout alarm interrupts the calls: a connect goes on in the background then.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    int error = errno;
    if (error == EINTR) {
      pollfd ready{fd, POLLOUT, 0};
      while (::poll(&ready, 1, 10'000) < 0 && errno == EINTR) {
      }
      socklen_t length = sizeof error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
    }
    if (error != 0) std::fprintf(stderr, "connect: %s\n", std::strerror(error));
    fuzz::require(error == 0, "the listener refused");
  }
  for (std::size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the listener closed early: its answer is still read
    sent += static_cast<std::size_t>(n);
  }
  // The end of the request: a short one is refused at once instead of after the time limit.
  ::shutdown(fd, SHUT_WR);
  std::uint8_t chunk[512];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.insert(reply.end(), chunk, chunk + n);
  }
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Runtime runtime(1, 1);
  static const auto authorization = account::build_launch_request("https://127.0.0.1:9/ma/", std::string(64, '9'));
  fuzz::require(authorization.has_value(), "cannot build the launch request");
  auto listener = runtime.block_on(account::start_launch_listener("hero01", *authorization, 3));
  fuzz::require(listener.has_value(), "cannot start the launch listener");

  if (size == 0) return 0;
  std::vector<std::uint8_t> request(data + 1, data + size);
  if (data[0] % 2 == 1) {
    auto token = from_hex(listener->token);
    fuzz::require(token && token->size() == 32, "a listener token that is not 32 bytes");
    if (request.size() < 36) request.resize(36);
    std::copy(token->begin(), token->end(), request.begin() + 4);
  }
  const auto reply = talk(listener->port, request);
  fuzz::require(reply.empty() || (reply.size() == 2 && reply[0] == 0x02 && reply[1] == 0x00),
                "an answer other than nothing or the failure");
  runtime.block_on(account::await_launch_listener(std::move(*listener)));
  return 0;
}
