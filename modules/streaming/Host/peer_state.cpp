// The peer's shared state: the outgoing signal queue and the phone's control messages, which
// change the video targets ("quality") or ask for a key frame ("keyframe").

#include <string>

#include "peer.hpp"

namespace zep {

namespace {

// Carries messages both ways between the phone and the threads that share the peer's state.
// Incoming text is checked, turned into atomic targets and flags that other threads can poll, then
// handed to the observer. Outgoing signals wait in a bounded queue, while control texts and status
// reports go straight to the control channel, outside the signal mutex.
struct Quality {
  std::int32_t width, height, bitrate, fps;
};

// A bitrate within 500,000 to 15,000,000 beats the preset's; other values fall back to it. For
// example, "low" with bitrate 0 and fps 30 gives 1280x720 at 1,500,000 and 30, while an unknown
// preset keeps 1920x1080 at 6,000,000.
Quality qualityFor(const std::string& preset, std::int64_t bitrate, std::int64_t fps) {
  Quality q{1920, 1080, 6'000'000, fps < 45 ? 30 : 60};
  if (preset == "low") q.width = 1280, q.height = 720;
  if (preset == "medium") q.width = 1600, q.height = 900;
  if (bitrate >= 500'000 && bitrate <= 15'000'000) {
    q.bitrate = static_cast<std::int32_t>(bitrate);
  } else if (preset == "low") {
    q.bitrate = 1'500'000;
  } else if (preset == "medium") {
    q.bitrate = 4'000'000;
  } else if (preset == "high") {
    q.bitrate = 8'000'000;
  }
  return q;
}

}  // namespace

void Peer::State::pushSignal(const std::string& kind, const std::string& data) {
  std::lock_guard lock(signalMutex);
  if (outgoing.size() >= kMaxOutgoingSignals) {
    markClosed();
    return;
  }
  outgoing.push_back(nlohmann::json{{"kind", kind}, {"data", data}});
}

void Peer::State::onControlMessage(std::string_view text) {
  if (!connected() || closed()) return;
  // With exceptions off, malformed text yields a discarded value, which is not an object and so is
  // dropped by the next check.
  nlohmann::json message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return;
  auto type_it = message.find("type");
  if (type_it != message.end() && !type_it->is_string()) return;
  std::string type = type_it == message.end() ? "" : type_it->get<std::string>();
  if (type == "keyframe") {
    keyframeRequested.store(true);
  } else if (type == "quality") {
    std::string preset = "auto";
    std::int64_t rate = 0, frames = 60;
    // A field of the wrong type returns before anything is stored, so such a message leaves the
    // targets as they were.
    if (auto it = message.find("preset"); it != message.end()) {
      if (!it->is_string()) return;
      preset = it->get<std::string>();
    }
    if (auto it = message.find("bitrate"); it != message.end()) {
      if (!it->is_number_integer()) return;
      rate = it->get<std::int64_t>();
    }
    if (auto it = message.find("fps"); it != message.end()) {
      if (!it->is_number_integer()) return;
      frames = it->get<std::int64_t>();
    }
    Quality q = qualityFor(preset, rate, frames);
    bitrate.store(q.bitrate);
    fps.store(q.fps);
    maxWidth.store(q.width);
    maxHeight.store(q.height);
    // Set after the four targets, so a thread that sees the flag also finds these values or newer
    // ones.
    qualityChanged.store(true);
  } else {
    return;
  }
  controls.fetch_add(1);
  if (onControl) onControl(message);
}

bool Peer::State::sendControl(const std::string& text) {
  std::shared_ptr<TextChannel> channel;
  {
    // The copied pointer keeps the channel alive after the lock is released, so sendText runs
    // without holding up pushSignal.
    std::lock_guard lock(signalMutex);
    channel = controlChannel;
  }
  return channel && channel->sendText(text);
}

void Peer::State::sendStatus(const std::string& kind, const std::string& name, std::uint32_t width,
                             std::uint32_t height, std::uint32_t fps, std::uint32_t bitrateKbps, bool minimized) {
  try {
    std::shared_ptr<TextChannel> channel;
    std::string mode;
    {
      std::lock_guard lock(signalMutex);
      channel = controlChannel;
      mode = audioMode;
    }
    if (!channel) return;
    // Members in ascending order of their names (the writer keeps objects sorted).
    nlohmann::json report{
        {"audioMode", mode}, {"bitrateKbps", bitrateKbps}, {"encoder", kind},  {"encoderName", name}, {"fps", fps},
        {"height", height},  {"minimized", minimized},     {"type", "status"}, {"width", width}};
    // The dump throws on text that is not valid UTF-8, such as a badly encoded name, and the catch
    // below absorbs it.
    channel->sendText(report.dump());
  } catch (...) {
    // A report that cannot be built or sent is skipped; the next one follows.
  }
}

}  // namespace zep
