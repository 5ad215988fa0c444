// Fuzz target of the release pointer: the reader and the validation; a pointer read and written
// back by the publisher's writer reads again equal.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.hpp"
#include "release/release_pointer.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto pointer = release::read_pointer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!pointer) return 0;
  (void)release::validate_pointer(*pointer);
  (void)release::check_publication_term(*pointer, UtcTime{});
  auto again = release::read_pointer(release::write_pointer_json(*pointer).dump());
  fuzz::require(again && *again == *pointer, "written pointer read back different");
  return 0;
}
