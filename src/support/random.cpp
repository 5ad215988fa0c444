/*
 * Draws random bytes from the kernel and offers them as hexadecimal text; both text functions
 * encode a stack array and wipe it before returning.
 */
#include "support/random.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "support/hex.hpp"
#include "support/secret.hpp"

namespace tarnell {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal may interrupt the call before it delivers anything; `done` is unchanged, so the
      // same remainder is requested again.
      if (errno == EINTR) continue;
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

std::string random_hex_token() {
  std::array<std::uint8_t, 16> bytes{};
  random_bytes(bytes);
  std::string text = to_hex(bytes);
  wipe_memory(bytes.data(), bytes.size());
  return text;
}

std::string random_hex_secret() {
  std::array<std::uint8_t, 32> bytes{};
  random_bytes(bytes);
  std::string text = to_hex(bytes);
  wipe_memory(bytes.data(), bytes.size());
  return text;
}

}  // namespace tarnell
