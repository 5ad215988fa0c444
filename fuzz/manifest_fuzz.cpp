// Fuzz target of the release manifest: the reader, then the whole validation of what it read.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/release_manifest.hpp"
#include "release/release_manifest_validation.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = release::read_release_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  (void)release::validate_release_manifest(*manifest);
  return 0;
}
