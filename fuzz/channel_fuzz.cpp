// Fuzz target of the launcher channel: the channel, one of its applications and the interface
// descriptor as their readers take them, the channel's validation and time window, and the
// version text.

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
  (void)release::read_channel_application(text);
  (void)release::read_interface_descriptor(text);
  (void)release::parse_application_version(text);
  return 0;
}
