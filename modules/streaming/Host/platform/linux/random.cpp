// The kernel's random source (getrandom), retried on interruption and short reads.

#include "platform/random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace zep::platform {

bool fill_random(void* data, std::size_t size) {
  auto* p = static_cast<unsigned char*>(data);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace zep::platform
