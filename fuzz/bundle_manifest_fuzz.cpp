// Fuzz target of the bundle manifest: the reader, and the contract check of each purpose.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/bundle_manifest.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto manifest = release::read_bundle_manifest(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!manifest) return 0;
  for (auto purpose : {release::kInstalledClientPurpose, release::kLinuxWineRuntimePurpose})
    (void)release::validate_bundle_contract(*manifest, purpose, std::string_view(manifest->executable));
  return 0;
}
