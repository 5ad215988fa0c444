// The watchdog's turns: ping, busy tolerance of 8 seconds during a session, reconnection of a
// broken socket for up to 8 seconds while no session is active.

#include "bridge_watchdog.hpp"

#include <chrono>
#include <cstdio>
#include <exception>

namespace zep {

namespace {
// The tolerance is measured from the bridge's last good reply, not from the first busy one.
constexpr auto kBusyTolerance = std::chrono::seconds(8);
constexpr auto kReconnectWindow = std::chrono::seconds(8);
constexpr int kTurnMs = 600;
constexpr int kReconnectStepMs = 150;
}  // namespace

bool BridgeWatchdog::keepGoing(const std::stop_token& stop) {
  return !stop.stop_requested() && isGameWindow(window, bridge) && !stop_event.isSet();
}

// Tries again about every 150 ms until connected, and gives up at once when a session starts.
// Errors thrown by connect end the watch through the catch in run.
bool BridgeWatchdog::reconnect(const std::stop_token& stop) {
  reconnecting.store(true);
  auto first = std::chrono::steady_clock::now();
  while (keepGoing(stop) && !sessionActive.load() && std::chrono::steady_clock::now() - first < kReconnectWindow) {
    if (bridge.connect(game_pid, executable, stream_token, wine_program)) {
      reconnecting.store(false);
      return true;
    }
    stop_event.wait(kReconnectStepMs);
  }
  return false;
}

void BridgeWatchdog::run(std::stop_token stop) {
  try {
    while (keepGoing(stop)) {
      bool session = sessionActive.load();
      std::uint32_t result;
      std::chrono::steady_clock::time_point last_good;
      {
        // The ping and the time of the last good reply are read under one lock, so no other
        // request falls between them.
        std::lock_guard lock(bridge.mutex());
        result = bridge.request(0, 0, 0);
        last_good = bridge.lastGoodReply();
      }
      bool alive = result == kResultOk;
      if (is_busy_result(result)) {
        // Without a session a busy game counts as alive however long it lasts.
        alive = !session || std::chrono::steady_clock::now() - last_good < kBusyTolerance;
      }
      if (alive) {
        stop_event.wait(kTurnMs);
        continue;
      }
      bool broken;
      {
        std::lock_guard lock(bridge.mutex());
        broken = bridge.pipeBroken();
      }
      // Only a failed send or receive marks the pipe broken. A malformed reply does not, so it
      // ends the watch here.
      if (!broken || session) break;
      if (!reconnect(stop)) break;
      stop_event.wait(kTurnMs);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zep Stream bridge: %s\n", e.what());
    std::fflush(stderr);
  }
  // A requested stop or a vanished game window is a normal end and is not reported as a lost
  // bridge.
  if (keepGoing(stop)) bridgeLost.store(true);
}

}  // namespace zep
