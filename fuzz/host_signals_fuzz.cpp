// Fuzz target of what the phone sends the stream host: a session request judged against the
// paired keys, a signal judged in an accepted session, a control message and an input record
// (parts separated by lines "=====").

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "client_bridge.hpp"
#include "fuzz_support.hpp"
#include "peer.hpp"
#include "session_auth.hpp"

using namespace tarnell;

namespace {

nlohmann::json read_json(std::string_view text) { return nlohmann::json::parse(text, nullptr, false); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parts = fuzz::split_parts(std::string_view(reinterpret_cast<const char*>(data), size), 4);
  static const zep::Bytes32 key{1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  zep::DeviceKeys keys;
  keys.map()["0123456789abcdef0123456789abcdef"] = key;
  if (auto request = read_json(parts[0]); !request.is_discarded()) (void)zep::verifySessionRequest(keys, request);

  zep::SessionContext session(key, "0123456789abcdef0123456789abcdef", std::string(32, 'a'), std::string(32, 'b'),
                              "fedcba9876543210fedcba9876543210");
  if (auto signal = read_json(parts[1]); !signal.is_discarded()) (void)session.verifySignal(signal);

  zep::Peer::State state(nullptr);
  state.input.setConnected();
  state.onControlMessage(parts[2]);
  const auto* record = reinterpret_cast<const std::uint8_t*>(parts[3].data());
  state.input.onInputMessage(std::span<const std::uint8_t>(record, parts[3].size()), true);
  if (parts[3].size() == zep::CoreStream::kRequestSize) {
    const auto request = zep::CoreStream::decode(record);
    std::uint8_t again[zep::CoreStream::kRequestSize];
    zep::CoreStream::encode(request, again);
    fuzz::require(std::equal(again, again + sizeof again, record), "an input record encodes back different");
  }
  return 0;
}
