// Fuzz target of the settings file reader: any bytes give settings or an error; settings read
// and written back as the launcher writes its file read again equal, before and after they are
// normalised.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model_settings.hpp"
#include "fuzz_support.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto settings = core::read_settings(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!settings) return 0;
  auto again = core::read_settings(core::format_settings(*settings));
  fuzz::require(again && *again == *settings, "written settings read back different");
  core::normalize_settings(*settings);
  auto normalized = core::read_settings(core::format_settings(*settings));
  fuzz::require(normalized && *normalized == *settings, "normalised settings read back different");
  return 0;
}
