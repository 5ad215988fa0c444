#pragma once
// The bridge watchdog thread: pings the game every 600 ms, tolerates a busy game for a while,
// reconnects a broken socket while no phone is connected, and reports a lost bridge.

#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string>

#include "client_bridge.hpp"
#include "platform/stop_event.hpp"

namespace zep {

inline const std::string kNoWineProgram;

struct BridgeWatchdog {
  const std::uint64_t& window;
  const std::uint32_t& game_pid;
  platform::StopEvent& stop_event;
  ClientBridge& bridge;
  const std::atomic<bool>& sessionActive;
  std::atomic<bool>& reconnecting;
  const std::string& executable;
  const std::string& stream_token;
  std::atomic<bool>& bridgeLost;
  // The Windows program of a game under the Windows runtime; empty for a native game.
  const std::string& wine_program = kNoWineProgram;

  void run(std::stop_token stop);

 private:
  bool keepGoing(const std::stop_token& stop);
  bool reconnect(const std::stop_token& stop);
};

}  // namespace zep
