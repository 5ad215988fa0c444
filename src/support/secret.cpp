#include "support/secret.hpp"

#include <openssl/crypto.h>

namespace tarnell {

void wipe_memory(void* data, std::size_t size) {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

void wipe_secret(std::string& secret) {
  wipe_memory(secret.data(), secret.size());
  secret.clear();
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  if (a.size() != b.size()) return false;
  std::uint8_t difference = 0;
  for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<std::uint8_t>(a[i] ^ b[i]);
  // The barrier keeps the compiler from turning the loop into one that stops at the first
  // difference: it can no longer see how `difference` is used.
  __asm__ __volatile__("" : "+r"(difference) : : "memory");
  return difference == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(std::span(reinterpret_cast<const std::uint8_t*>(a.data()), a.size()),
                             std::span(reinterpret_cast<const std::uint8_t*>(b.data()), b.size()));
}

}  // namespace tarnell
