// Fuzz target of the game bridge's replies: each 28 bytes of the input as a reply to a request of
// the game process 4242, and any bytes as a window title to clean.

#include <cstddef>
#include <cstdint>
#include <string>

#include "client_bridge.hpp"
#include "fuzz_support.hpp"
#include "unicode.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (std::size_t at = 0; at + zep::kReplySize <= size; at += zep::kReplySize) {
    const auto reply = zep::readBridgeReply(data + at, 4242);
    if (reply.wellFormed && reply.result == 0)
      fuzz::require(data[at + 12] == 0x92 && data[at + 13] == 0x10 && data[at + 14] == 0 && data[at + 15] == 0,
                    "a success reply of another process");
  }
  const std::string title = zep::clean_window_title(std::string(reinterpret_cast<const char*>(data), size));
  fuzz::require(!title.empty() && title.size() <= 80 && zep::valid_utf8(title), "a cleaned title out of bounds");
  return 0;
}
