#pragma once
// Writing a whole buffer to a descriptor, shared by the Linux implementations.

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::platform::linux_impl {

// Writes every byte, going on after interruptions and short writes.
inline Status write_all_fd(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail_os(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace tarnell::platform::linux_impl
