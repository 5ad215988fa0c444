#pragma once
// The coordinator loop of the stream host: heartbeat and discovery, the decision on a phone's
// session request, the peer's signalling in both directions, retries with back-off, and the
// shutdown that always releases the phone's input in the game.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "client_bridge.hpp"
#include "coordinator_client.hpp"
#include "host_config.hpp"
#include "peer.hpp"
#include "platform/stop_event.hpp"
#include "session_auth.hpp"

namespace zep {

class CoordinatorLoop {
 public:
  CoordinatorLoop(HostConfig& config, CoordinatorClient& client, std::shared_ptr<ClientBridge> bridge,
                  platform::StopEvent& stop);
  // Runs the loop and the shutdown; the exit code (1 when the game bridge was lost). An error
  // that escapes (a platform failure) still runs the shutdown before it propagates.
  int run();

 private:
  void turn();
  void signalling();
  void stopSession();
  void shutdown() noexcept;
  nlohmann::json post(const std::string& path, const nlohmann::json& body);
  nlohmann::json get(const std::string& path);
  std::string signalsPath(const std::string& id) const { return base_ + "/sessions/" + id + "/signals"; }

  HostConfig& config_;
  CoordinatorClient& client_;
  std::shared_ptr<ClientBridge> bridge_;
  platform::StopEvent& stop_;

  std::string base_;
  nlohmann::json runtime_;
  std::string currentId_;
  std::optional<SessionContext> context_;
  std::unique_ptr<Peer> peer_;
  std::deque<nlohmann::json> pending_;
  std::int64_t sequence_ = 0;
  std::int64_t after_ = 0;
  int backoff_ = 200;
  std::chrono::steady_clock::time_point lastGood_;
  int wait_ = 600;
  std::uint64_t window_ = 0;
  std::atomic<bool> sessionActive_{false};
  std::atomic<bool> reconnecting_{false};
  std::atomic<bool> bridgeLost_{false};
};

}  // namespace zep
