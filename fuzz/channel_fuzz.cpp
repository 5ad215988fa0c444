// Fuzz target of the launcher channel: the channel as its reader takes it (its applications and
// interface descriptor within), the channel's validation and time window, and the version text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "release/launcher_channel.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto channel = release::read_channel(text)) {
    (void)release::validate_channel(*channel);
    (void)release::check_channel_freshness(*channel, UtcTime{});
  }
  (void)release::parse_application_version(text);
  return 0;
}
