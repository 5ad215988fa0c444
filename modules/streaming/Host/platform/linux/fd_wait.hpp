#pragma once
// Waiting for a descriptor of the game's link (its socket, or the relay's pipes) to be ready.

#include <poll.h>

#include <cerrno>
#include <chrono>

namespace zep::platform {

// Waits for `events` on fd until the deadline; false on time-out or error. A hang-up or error
// counts as ready, so the next read or write sees it.
inline bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    return (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
}

}  // namespace zep::platform
