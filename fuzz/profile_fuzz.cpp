// Fuzz target of the launcher-profile.json reader: any bytes give the data folder's text or an
// error.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "startup/main.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)tarnell::startup::read_profile_data_directory(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
