// The peer as the video and audio threads see it, and the start of the production media.

#include "game_media.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "audio_thread.hpp"
#include "video_session.hpp"

namespace zep {

// Joins a peer to the threads that produce its video and sound. start settles the audio mode over
// the bridge, then gives both threads one shared session, through which they read the peer's
// settings and send on its tracks. The session shares ownership of the peer's state but holds the
// peer itself by reference, so stop has to join both threads before the peer is destroyed.
class GameMedia::Session final : public VideoSession, public AudioSession {
 public:
  Session(Peer& peer, std::shared_ptr<Peer::State> state) : peer_(peer), state_(std::move(state)) {}

  bool closed() const override { return state_->closed(); }
  void setClosed() override { state_->markClosed(); }
  // exchange reads and clears the flag in one step, so a request is taken once and one arriving
  // just afterwards stays set for the next call.
  bool takeKeyframeRequest() override { return state_->keyframeRequested.exchange(false); }
  bool takeQualityChange() override { return state_->qualityChanged.exchange(false); }
  std::uint32_t fps() const override { return positive(state_->fps.load()); }
  std::uint32_t bitrate() const override { return positive(state_->bitrate.load()); }
  std::uint32_t maxWidth() const override { return positive(state_->maxWidth.load()); }
  std::uint32_t maxHeight() const override { return positive(state_->maxHeight.load()); }
  std::uint64_t gameWindow() const override {
    const auto& bridge = state_->input.bridge();
    return bridge ? bridge->window() : 0;
  }
  bool videoTrackOpen() const override { return peer_.videoOpen(); }
  void sendVideoFrame(const std::string& h264, double timestampSeconds) override {
    // The 90 kHz clock wraps as RTP timestamps do.
    auto ticks = static_cast<std::uint64_t>(std::llround(std::max(timestampSeconds, 0.0) * 90'000.0));
    // At 0.5 s ticks is 45,000. The cast keeps the low 32 bits, so the value starts again from 0
    // after 2^32 ticks, about 13.3 hours.
    peer_.sendVideo(std::span(reinterpret_cast<const std::uint8_t*>(h264.data()), h264.size()),
                    static_cast<std::uint32_t>(ticks));
  }
  void sendStatus(const StatusReport& r) override {
    state_->sendStatus(r.encoder, r.encoderName, r.width, r.height, r.fps, r.bitrateKbps, r.minimized);
  }

  bool audioTrackOpen() const override { return peer_.audioOpen(); }
  void sendAudioPacket(const std::vector<std::uint8_t>& packet, std::uint32_t timestamp) override {
    peer_.sendAudio(packet, timestamp);
  }
  void setAudioMode(const std::string& mode) override {
    // The mode is a string, not an atomic, so it is written under the mutex here and in start.
    std::lock_guard lock(state_->signalMutex);
    state_->audioMode = mode;
  }

 private:
  // Without the clamp a setting of -1 would turn into 4,294,967,295; it becomes 0 instead.
  static std::uint32_t positive(std::int32_t value) { return static_cast<std::uint32_t>(std::max(value, 0)); }
  Peer& peer_;
  std::shared_ptr<Peer::State> state_;
};

void GameMedia::start(Peer& peer, std::uint32_t game_pid) {
  // started() looks at the video thread, which stays joinable until stop joins it, even if its
  // function has already returned.
  if (started()) return;
  std::shared_ptr<Peer::State> state = peer.state();
  if (!state) return;
  // Policy 3 routes the game's sound to a device of its own; policy 1 leaves it on the default
  // output, where the host records it. Each request takes the bridge mutex on its own.
  const std::shared_ptr<ClientBridge>& bridge = state->input.bridge();
  std::string mode;
  if (bridge && bridge->sendInput(8, 3, 0)) {
    mode = "vbcable";
  } else if (bridge && bridge->sendInput(8, 1, 0)) {
    mode = "loopback";
  } else {
    // Thrown before the session or a thread exists, so a later start can ask the game again.
    throw std::runtime_error("Game streaming policy activation failed");
  }
  {
    std::lock_guard lock(state->signalMutex);
    state->audioMode = mode;
  }
  session_ = std::make_shared<Session>(peer, state);
  std::shared_ptr<Session> session = session_;
  // The lambda copies the shared pointer, so the session lives as long as the thread's function
  // needs it, whatever happens to session_.
  video_ = std::jthread([session](std::stop_token stop) { runVideo(stop, *session); });
  const bool vbcable = mode == "vbcable";
  audio_ =
      std::jthread([session, game_pid, vbcable](std::stop_token stop) { runAudio(stop, *session, game_pid, vbcable); });
}

void GameMedia::stop() {
  // Both threads are asked to stop before either is joined, so they wind down at the same time.
  // The joinable checks let the destructor call this again after an explicit stop.
  video_.request_stop();
  audio_.request_stop();
  if (video_.joinable()) video_.join();
  if (audio_.joinable()) audio_.join();
}

}  // namespace zep
