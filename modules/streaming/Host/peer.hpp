#pragma once
// The WebRTC session with one phone as the coordinator loop sees it, and the handler of the
// phone's input channel that every peer implementation shares.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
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
  void setConnected() { connected_.store(true); }
  // Marks the peer closed and waits until no forwarding is under way.
  void close();
  void markClosed() { closed_.store(true); }
  bool connected() const { return connected_.load(); }
  bool closed() const { return closed_.load(); }
  std::uint64_t inputs() const { return inputs_.load(); }
  // Called for every forwarded record (self-test modes only).
  void setObserver(std::function<void(const CoreStream::Request&)> observer) { observer_ = std::move(observer); }
  const std::shared_ptr<ClientBridge>& bridge() const { return bridge_; }

 private:
  std::shared_ptr<ClientBridge> bridge_;
  std::mutex input_mutex_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> closed_{false};
  std::atomic<std::uint64_t> inputs_{0};
  std::function<void(const CoreStream::Request&)> observer_;
};

// A channel that takes text messages toward the phone (the control channel).
class TextChannel {
 public:
  virtual ~TextChannel() = default;
  // False when the channel is not open or refused the message.
  virtual bool sendText(const std::string& text) = 0;
};

class Peer {
 public:
  // Shared by the peer, the transport's callback threads, the media threads and the coordinator
  // loop. Flags and targets are atomics read without a lock; the signal mutex guards the
  // outgoing queue, the control channel and audioMode.
  struct State {
    explicit State(std::shared_ptr<ClientBridge> bridge) : input(std::move(bridge)) {}
    // Connected and closed flags, the input counter, the bridge and the input observer.
    InputChannel input;
    std::atomic<bool> keyframeRequested{false};
    std::atomic<bool> qualityChanged{false};
    std::atomic<std::uint32_t> controls{0};
    std::atomic<std::int32_t> bitrate{6'000'000};
    std::atomic<std::int32_t> fps{60};
    std::atomic<std::int32_t> maxWidth{1920};
    std::atomic<std::int32_t> maxHeight{1080};
    std::function<void(const nlohmann::json&)> onControl;

    std::mutex signalMutex;
    std::deque<nlohmann::json> outgoing;
    std::shared_ptr<TextChannel> controlChannel;
    std::string audioMode = "loopback";

    bool connected() const { return input.connected(); }
    bool closed() const { return input.closed(); }
    // Marks the session over for the peer without waiting for input forwarding.
    void markClosed() { input.markClosed(); }
    // Queues one outgoing signal; a queue of 128 closes the peer and drops the signal.
    void pushSignal(const std::string& kind, const std::string& data);
    // A "keyframe" or "quality" control message (JSON text); anything else is ignored.
    void onControlMessage(std::string_view text);
    // Sends a text message on the control channel when it is set and open.
    bool sendControl(const std::string& text);
    // A status report on the control channel; every failure is swallowed.
    void sendStatus(const std::string& kind, const std::string& name, std::uint32_t width, std::uint32_t height,
                    std::uint32_t fps, std::uint32_t bitrateKbps, bool minimized);
  };
  static constexpr std::size_t kMaxOutgoingSignals = 128;

  virtual ~Peer() = default;
  virtual bool connected() const = 0;
  virtual bool closed() const = 0;
  // Outgoing signals ({"kind", "data"}) in the order the peer produced them.
  virtual std::vector<nlohmann::json> takeOutgoingSignals() = 0;
  virtual void applyRemoteSignal(const nlohmann::json& signal) = 0;
  // Starts the media once per peer.
  virtual void startStreaming(std::uint32_t game_pid) = 0;
  // Starts the synthetic media of the self-tests once per peer.
  virtual void startTestMedia() {}
  // Marks the start of the media threads, whose timestamps count from their own start: both
  // start calls do it first, and a caller that runs its own media thread calls it before.
  virtual void startMediaClock() {}
  // The shared state (null for peers without one).
  virtual std::shared_ptr<State> state() const { return nullptr; }
  // Whether media can be sent on each track now.
  virtual bool videoOpen() const { return false; }
  virtual bool audioOpen() const { return false; }
  // One H.264 access unit (Annex B) with its 90 kHz RTP timestamp; one Opus packet with its
  // 48 kHz RTP timestamp. False when the track is not open.
  virtual bool sendVideo(std::span<const std::uint8_t>, std::uint32_t) { return false; }
  virtual bool sendAudio(std::span<const std::uint8_t>, std::uint32_t) { return false; }
};

// Observers of a test peer: every forwarded input record and every accepted control message.
struct PeerObservers {
  std::function<void(const CoreStream::Request&)> onInput;
  std::function<void(const nlohmann::json&)> onControl;
};

// Makes the peer of an accepted session from the coordinator's ICE servers. The destroyed peer
// closes its input channel and releases the bridge.
std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge);
std::unique_ptr<Peer> createPeer(const nlohmann::json& ice_servers, std::shared_ptr<ClientBridge> bridge,
                                 PeerObservers observers);

}  // namespace zep
