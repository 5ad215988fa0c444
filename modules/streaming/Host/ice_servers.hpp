#pragma once
// The coordinator's ICE servers as the transport takes them: one STUN address and the TURN
// addresses with their user names and passwords in the URL.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zep {

struct IceServers {
  std::string stun;               // "stun://host:port", empty for none
  std::vector<std::string> turn;  // "turn(s)://user:password@host:port?transport=..."
  std::size_t ignoredStun = 0;    // STUN addresses beyond the first (the transport takes one)
};

// Reads the ICE response: an array (or null or an empty object, an empty body: no servers) of objects whose `urls` is a
// string or an array of strings, with optional `username` and `credential`. Throws on anything else and on a URL whose
// scheme is not stun, turn or turns or whose host is empty.
IceServers parseIceServers(const nlohmann::json& response);

}  // namespace zep
