#pragma once
// The WebRTC session with one phone as the coordinator loop sees it, and the handler of the
// phone's input channel that every peer implementation shares.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "client_bridge.hpp"

namespace zep {

// The input side of a peer's shared state: connected/closed flags, the input counter and the
// bridge, guarded by the input mutex (taken before the bridge mutex).
class InputChannel {
 public:
  explicit InputChannel(std::shared_ptr<ClientBridge> bridge) : bridge_(std::move(bridge)) {}
  // A message of the "zep-input-v1" channel; `binary` is false for text messages.
  void onInputMessage(std::span<const std::uint8_t> message, bool binary);
  void set_connected() { connected_.store(true); }
  // Marks the peer closed and waits until no forwarding is under way.
  void close();
  bool connected() const { return connected_.load(); }
  bool closed() const { return closed_.load(); }
  std::uint64_t inputs() const { return inputs_.load(); }
  // Called for every forwarded record (self-test modes only).
  void set_observer(std::function<void(const CoreStream::Request&)> observer) { observer_ = std::move(observer); }
  const std::shared_ptr<ClientBridge>& bridge() const { return bridge_; }

 private:
  std::shared_ptr<ClientBridge> bridge_;
  std::mutex input_mutex_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> inputs_{0};
  std::function<void(const CoreStream::Request&)> observer_;
};

class Peer {
 public:
  virtual ~Peer() = default;
  virtual bool connected() const = 0;
  virtual bool closed() const = 0;
  // Outgoing signals ({"kind", "data"}) in the order the peer produced them.
  virtual std::vector<nlohmann::json> takeOutgoingSignals() = 0;
  virtual void applyRemoteSignal(const nlohmann::json& signal) = 0;
  // Starts the media once per peer.
  virtual void startStreaming(std::uint32_t game_pid) = 0;
};

// Makes the peer of an accepted session from the coordinator's ICE servers. The destroyed peer
// closes its input channel and releases the bridge.
std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge);

}  // namespace zep
