// Fuzz target of the interface package: any bytes as the zip archive the launcher checks before
// it serves anything from it.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/interface_package.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarnell::release::validate_interface_bundle(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
