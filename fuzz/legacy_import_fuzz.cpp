// Fuzz target of the import of an older launcher's profile. The input holds the older profile's
// "window-settings.json", "settings.json", "settings.pts.json" and "mode.txt" (parts separated by
// lines "====="); the import runs into a fresh data folder, and every settings file it writes
// reads again with the launcher's own settings reader.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/model_settings.hpp"
#include "core/paths.hpp"
#include "fuzz_support.hpp"
#include "context/migration.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  const auto& root = fuzz::scratch_folder();
  const auto legacy = root / "legacy";
  const auto fresh = root / "data";
  const char* names[] = {"window-settings.json", "settings.json", "settings.pts.json", "mode.txt"};
  std::filesystem::create_directories(legacy);
  for (int i = 0; i < 4; ++i)
    if (!parts[i].empty()) fuzz::write_file(legacy / names[i], parts[i]);
  auto imported = context::import_legacy_profile(fresh, legacy, {});
  if (!imported) return 0;
  for (const char* name : {"settings.json", "settings.pts.json"}) {
    auto bytes = core::read_file_limited(fresh / name, 1 << 20);
    if (!bytes) continue;
    fuzz::require(core::read_settings(*bytes).has_value(), "imported settings do not read");
  }
  return 0;
}
