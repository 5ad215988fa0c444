// Fuzz target of the coordinator's answers as the stream host reads them: the body parsed as its
// coordinator client parses it, the ICE servers of the answer and the paired device keys of a
// configuration; refusals are exceptions with a message.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ice_servers.hpp"
#include "session_auth.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  nlohmann::json answer;
  try {
    answer = nlohmann::json::parse(text, nullptr, true, false);
  } catch (const std::exception&) {
    return 0;
  }
  try {
    (void)zep::parseIceServers(answer);
  } catch (const std::exception&) {
  }
  if (answer.is_object()) {
    nlohmann::json config{{"pairedDeviceKeys", answer.contains("iceServers") ? answer["iceServers"] : answer}};
    try {
      (void)zep::readPairedDeviceKeys(config);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
