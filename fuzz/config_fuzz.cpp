// Fuzz target of the configuration file reader: any bytes give a configuration or an error,
// never a crash, a leak or a hang.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/model_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarnell::core::parse_config_text(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
