// The video thread: capture with a retry while the window cannot be captured, paced grabs,
// reconfiguration on a new size or frame rate, bit-rate changes on the running encoder, key
// frames on request (the last picture again when nothing new came) and the status cadence.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "h264_encoder.hpp"
#include "video_session.hpp"
#include "window_capture.hpp"

namespace zep {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Sleeps until `until`, or less when a stop is requested.
void sleepUntil(std::stop_token stop, Clock::time_point until) {
  // Nobody notifies this condition variable. It is there because its wait accepts a stop token;
  // the constant false predicate makes it resume after a spurious wake-up, and a time already past
  // returns at once.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, until, [] { return false; });
}

// State carried from turn to turn on one thread. capture_ stays null until a capture has started,
// and the encoder has no transform until the first grabbed picture configures it. fps_ and
// bitrate_ are the values in use, while the session holds those asked for.
class VideoThread {
 public:
  VideoThread(std::stop_token stop, VideoSession& session)
      : stop_(std::move(stop)), session_(session), fps_(session.fps()), bitrate_(session.bitrate()) {}

  // Members are destroyed in reverse order of declaration, which would drop capture_ before
  // encoder_; this body closes the encoder first.
  ~VideoThread() {
    encoder_.close();
    capture_.reset();
  }

  void run() {
    while (turn()) {
    }
  }

 private:
  bool leaving() const { return stop_.stop_requested() || session_.closed(); }

  void report(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate, bool minimized,
              Clock::time_point now) {
    session_.sendStatus(
        StatusReport{encoder_.kind(), encoder_.name(), width, height, fps, bitrate / 1000, minimized, {}});
    // Every report restarts the two-second cadence, including those sent for a change.
    lastStatusTime_ = now;
  }

  void send(const std::string& h264, Clock::time_point now) {
    if (h264.empty()) return;
    session_.sendVideoFrame(h264, std::chrono::duration<double>(now - start_).count());
  }

  // One turn; false when the thread leaves.
  bool turn() {
    if (leaving()) return false;
    const std::uint64_t window = session_.gameWindow();
    const WindowState state = probe_.state(window);
    if (state == WindowState::gone) return false;
    if (!capture_) {
      const bool minimized = state == WindowState::minimized;
      // Only a change is reported, not each retry. The size is 0 because no encoder has been
      // configured yet.
      if (minimized != lastMinimized_) {
        lastMinimized_ = minimized;
        report(0, 0, fps_, bitrate_, minimized, Clock::now());
      }
      if (minimized) {
        sleepUntil(stop_, Clock::now() + 100ms);
        return true;
      }
      try {
        // Kept in a local until start() succeeds, so a failed start leaves capture_ null and the
        // next turn tries again after the pause.
        auto capture = std::make_unique<WindowCapture>();
        capture->start(window);
        capture_ = std::move(capture);
      } catch (const std::exception&) {
        sleepUntil(stop_, Clock::now() + 250ms);
        return true;
      }
    }
    // The wait is bounded so that a still window does not hold up the checks at the top of the
    // turn.
    if (capture_->hasFrameEvent()) {
      capture_->waitFrame(25ms);
    } else {
      sleepUntil(stop_, Clock::now() + 16ms);
    }
    sleepUntil(stop_, lastFrameTime_ + std::chrono::microseconds(pacingInterval(fps_)));
    // The waits above may have ended because of a stop request, so this is asked again before
    // grabbing.
    if (leaving()) return false;
    const Clock::time_point now = Clock::now();

    bool minimized = false;
    const bool grabbed = capture_->grabFrame(frame_, &minimized, session_.maxWidth(), session_.maxHeight(), true);
    if (minimized != lastMinimized_) {
      lastMinimized_ = minimized;
      report(encoder_.width(), encoder_.height(), fps_, bitrate_, minimized, now);
    }
    // Tested after the grab, so minimizing is reported even without a track, and before the
    // requests are taken, so they stay pending until a picture can be sent.
    if (!session_.videoTrackOpen()) return true;

    // In the second condition takeKeyframeRequest() stands last because it clears the request: it
    // must be taken only when the encoder still matches the last picture and can answer it.
    if (grabbed) {
      encodeNew(now);
    } else if (!minimized && encoder_.hasTransform() && encoder_.width() == frame_.width &&
               encoder_.height() == frame_.height && session_.takeKeyframeRequest()) {
      // Nothing new on screen: the phone still gets its key frame, of the last picture.
      encoder_.requestKeyFrame();
      // lastFrameTime_ is left alone, so a repeated picture does not delay the next new one.
      send(encoder_.encode(frame_, stop_), now);
    }
    return true;
  }

  void encodeNew(Clock::time_point now) {
    // Taken before the values are read, so that a later change can raise the flag again for the
    // next picture.
    const bool changed = session_.takeQualityChange();
    const std::uint32_t fps = session_.fps();
    const std::uint32_t bitrate = session_.bitrate();
    if (!encoder_.hasTransform() || encoder_.width() != frame_.width || encoder_.height() != frame_.height ||
        (changed && fps != fps_)) {
      // Hardware is preferred the first time, and afterwards only while the encoder in use is a
      // hardware one; a software encoder is not switched back by a resize.
      const bool preferHardware = !encoder_.hasTransform() || encoder_.hardware();
      encoder_.configure(frame_.width, frame_.height, fps, bitrate, preferHardware);
      // The phone's decoder cannot build on pictures from before the new configuration.
      encoder_.requestKeyFrame();
      fps_ = fps;
      bitrate_ = bitrate;
      report(frame_.width, frame_.height, fps_, bitrate_, false, now);
    } else if (changed && bitrate != bitrate_) {
      encoder_.setBitrate(bitrate);
      // The encoder's own figure is kept, so the report shows the rate in use and not the one
      // asked for.
      bitrate_ = encoder_.bitrate();
      report(frame_.width, frame_.height, fps_, bitrate_, false, now);
    }
    if (session_.takeKeyframeRequest()) encoder_.requestKeyFrame();
    send(encoder_.encode(frame_, stop_), now);
    if (now - lastStatusTime_ >= 2s) report(encoder_.width(), encoder_.height(), fps_, bitrate_, false, now);
    // This is the time from before encoding, so encoding counts towards the frame interval instead
    // of adding to it.
    lastFrameTime_ = now;
  }

  std::stop_token stop_;
  VideoSession& session_;
  H264Encoder encoder_;
  WindowProbe probe_;
  std::unique_ptr<WindowCapture> capture_;
  CaptureFrame frame_;
  bool lastMinimized_ = false;
  std::uint32_t fps_;
  std::uint32_t bitrate_;
  Clock::time_point start_ = Clock::now();
  // Further back than the longest pacing interval, 65,166 microseconds, so the first picture is
  // not held up.
  Clock::time_point lastFrameTime_ = start_ - 100ms;
  // Five seconds back, so that the first encoded picture reports.
  Clock::time_point lastStatusTime_ = start_ - 5s;
};

}  // namespace

std::string statusReportText(const StatusReport& r) {
  // nlohmann's objects keep their members sorted by name.
  const nlohmann::json message = {
      {"type", "status"},        {"encoder", r.encoder}, {"encoderName", r.encoderName}, {"width", r.width},
      {"height", r.height},      {"fps", r.fps},         {"bitrateKbps", r.bitrateKbps}, {"minimized", r.minimized},
      {"audioMode", r.audioMode}};
  return message.dump();
}

// 60 fps gives 16,666 - 1,500 = 15,166. The floor of 15 also keeps 0 from being a divisor.
std::int64_t pacingInterval(std::uint32_t fps) { return 1'000'000 / std::max<std::uint32_t>(fps, 15) - 1'500; }

void runVideo(std::stop_token stop, VideoSession& session) {
  try {
    // Built inside the try block, so that on an error the encoder and capture are released before
    // the session is marked closed.
    VideoThread thread(std::move(stop), session);
    thread.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zep video: %s\n", e.what());
    std::fflush(stderr);
    session.setClosed();
  } catch (...) {
    std::fputs("Zep video: unexpected failure\n", stderr);
    std::fflush(stderr);
    session.setClosed();
  }
}

}  // namespace zep
