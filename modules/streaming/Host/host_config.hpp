#pragma once
// The configuration line that the launcher writes to the host's standard input: reading it
// (16,384 bytes at most), parsing it and taking its members in their fixed order.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "secret.hpp"
#include "session_auth.hpp"

namespace zep {

inline constexpr std::size_t kMaxConfigLine = 16384;

// Reads one line from the descriptor byte by byte up to a line feed or the end of input;
// throws "Configuration too large" beyond 16,384 bytes. The caller wipes the text.
std::string readConfigLine(int fd);

struct HostConfig {
  DeviceKeys deviceKeys;
  std::string hostId;
  std::unique_ptr<SecretString> token;
  std::unique_ptr<SecretString> streamToken;
  std::uint32_t pid = 0;
  std::string executable;
  // The Windows program (its path) that the Windows runtime's loader `executable` runs for a
  // game under that runtime; empty for a native game.
  std::string wineProgram;
  std::string service;
  // The display name of the coordinator self-test (empty in production).
  std::string name;
};

// Parses the line (which it wipes) and reads the members; throws the JSON reader's errors and
// the checks' messages.
HostConfig parseHostConfig(std::string& line);
// The coordinator self-test's line: pairedDeviceKeys, hostId, token, service and an optional
// name ("Tarnell: E2E Fixture" when absent); no game members.
HostConfig parseTestHostConfig(std::string& line);

}  // namespace zep
