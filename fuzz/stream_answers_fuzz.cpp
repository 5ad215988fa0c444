// Fuzz target of what the launcher reads from the stream coordinator's side: the stored host
// credential (read, judged and written back equal) and the permit out of an account answer.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.hpp"
#include "streaming/stream_credential.hpp"
#include "streaming/stream_permit.hpp"
#include "support/json.hpp"

using namespace tarnell;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto credential = streaming::read_stream_credential(text)) {
    (void)streaming::check_stream_id(credential->id);
    (void)streaming::check_device_keys(credential->deviceKeys);
    const std::string written = streaming::write_stream_credential(*credential);
    auto again = streaming::read_stream_credential(written);
    fuzz::require(again && streaming::write_stream_credential(*again) == written,
                  "written credential read back different");
  }
  if (auto answer = json::parse<json::Value>(text)) (void)streaming::read_stream_permit(*answer);
  return 0;
}
