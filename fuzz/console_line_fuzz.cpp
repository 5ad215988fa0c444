// Fuzz target of the console's line reader over standard input: the input is delivered in
// pieces of the sizes its first bytes choose, and lines are read until the input ends; every
// line given is UTF-8 without a line feed and at most 4,096 bytes.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.hpp"
#include "startup/cli_console.hpp"
#include "support/unicode.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::size_t piece = std::size_t{data[0]} * 64 + 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  startup::LineReader reader([&](std::span<char> buffer) -> Result<std::size_t> {
    const std::size_t n = std::min({buffer.size(), rest.size(), piece});
    std::memcpy(buffer.data(), rest.data(), n);
    rest.remove_prefix(n);
    return n;
  });
  for (int i = 0; i < 10'000; ++i) {
    auto line = reader.read_line();
    if (!line) {
      if (rest.empty() && line.error().message.find("Не хватает данных") != std::string::npos) break;
      continue;
    }
    fuzz::require(line->find('\n') == std::string::npos && line->size() <= startup::kMaxStdinLine,
                  "a line with a line feed or too long");
    fuzz::require(is_valid_utf8(*line), "a line that is not UTF-8");
  }
  return 0;
}
