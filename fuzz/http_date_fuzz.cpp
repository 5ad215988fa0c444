// Fuzz target of the RFC 2822 date reader that Retry-After and Date answers go through.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "support/rfc2822.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarnell::parse_rfc2822(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
