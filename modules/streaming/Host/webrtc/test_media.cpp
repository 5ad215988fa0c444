// The self-tests' media thread: a 640 x 360 moving test picture as H.264 and silent Opus blocks
// paced to it, following quality and key-frame requests and reporting status like the video
// thread.

#include "test_media.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "capture_frame.hpp"
#include "h264_encoder.hpp"
#include "opus_encoder.hpp"

namespace zep {

namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
// Writes one BGRA picture. Blue is a ramp that shifts one pixel left with each picture, green a
// ramp down the rows, and red one flat level rising by 4 and wrapping after 64 pictures. For n =
// 10, x = 250, blue is 260 % 256 = 4.
void fillPicture(CaptureFrame& frame, std::uint64_t n) {
  for (std::uint32_t y = 0; y < kHeight; ++y) {
    std::uint8_t* row = frame.bgra.data() + static_cast<std::size_t>(y) * frame.stride;
    for (std::uint32_t x = 0; x < kWidth; ++x) {
      row[4 * x + 0] = static_cast<std::uint8_t>((n + x) % 256);
      row[4 * x + 1] = static_cast<std::uint8_t>(y % 256);
      row[4 * x + 2] = static_cast<std::uint8_t>((4 * n) % 256);
      row[4 * x + 3] = 255;
    }
  }
}

void run(Peer& peer, Peer::State& state, std::stop_token stop) {
  H264Encoder encoder;
  // Clamped while still signed, since a negative value cast to unsigned would become a huge rate.
  std::uint32_t fps = H264Encoder::limitFps(static_cast<std::uint32_t>(std::max(state.fps.load(), 1)));
  std::uint32_t bitrate = H264Encoder::limitBitrate(static_cast<std::uint32_t>(std::max(state.bitrate.load(), 0)));
  encoder.configure(kWidth, kHeight, fps, bitrate, true);
  OpusBlockEncoder opus;
  const std::vector<float> silence(kAudioBlockFloats, 0.0f);
  // Captures by reference, so fps and bitrate must already hold the new values when it is called.
  auto report = [&] { state.sendStatus(encoder.kind(), encoder.name(), kWidth, kHeight, fps, bitrate / 1000, false); };

  CaptureFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.stride = 4 * kWidth;
  frame.bgra.resize(static_cast<std::size_t>(frame.stride) * kHeight);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  // Dated back past the two-second interval, so the first pass already sends a status.
  Clock::time_point lastStatus = start - std::chrono::seconds(5);
  Clock::duration schedule{};
  std::uint64_t audioSamples = 0;
  for (std::uint64_t n = 0; !stop.stop_requested() && !state.closed(); ++n) {
    // The exchange clears the flag before the values are read, so a change arriving meanwhile
    // raises it again for the next pass.
    if (state.qualityChanged.exchange(false)) {
      std::uint32_t newFps = H264Encoder::limitFps(static_cast<std::uint32_t>(std::max(state.fps.load(), 1)));
      std::uint32_t newBitrate =
          H264Encoder::limitBitrate(static_cast<std::uint32_t>(std::max(state.bitrate.load(), 0)));
      // A new frame rate needs a full configure, which also carries the new bitrate; a bitrate
      // change alone goes to the running encoder.
      if (newFps != fps) {
        encoder.configure(kWidth, kHeight, newFps, newBitrate, encoder.hardware());
        encoder.requestKeyFrame();
      } else if (newBitrate != bitrate) {
        encoder.setBitrate(newBitrate);
      }
      fps = newFps;
      bitrate = newBitrate;
      report();
      lastStatus = Clock::now();
    }
    if (state.keyframeRequested.exchange(false)) encoder.requestKeyFrame();

    fillPicture(frame, n);
    std::string unit = encoder.encode(frame, stop);
    if (peer.videoOpen() && !unit.empty()) {
      peer.sendVideo(std::span(reinterpret_cast<const std::uint8_t*>(unit.data()), unit.size()),
                     static_cast<std::uint32_t>((90'000 / fps) * n));
    }
    // Audio catches up with the picture's time, at 48 samples per millisecond. At 60 fps, n = 0
    // sends nothing, while n = 1 gives 16 ms and so the first block.
    while (audioSamples / 48 < n * 1000 / fps) {
      if (peer.audioOpen()) {
        std::vector<std::uint8_t> packet = opus.encode(silence);
        peer.sendAudio(packet, static_cast<std::uint32_t>(audioSamples));
      }
      // Counts on while the track is closed, so its opening releases no backlog.
      audioSamples += kAudioBlockFrames;
    }
    if (Clock::now() - lastStatus >= std::chrono::seconds(2)) {
      report();
      lastStatus = Clock::now();
    }
    schedule += std::chrono::milliseconds(1000 / fps);
    // Deadlines are measured from the fixed start, so encoding time shortens the sleep instead of
    // adding to the frame interval.
    std::this_thread::sleep_until(start + schedule);
  }
}

}  // namespace

void runTestMedia(Peer& peer, std::stop_token stop) {
  // This copy keeps the state alive for run, which holds only a reference.
  std::shared_ptr<Peer::State> state = peer.state();
  if (!state) return;
  // An exception leaving the thread's function would end the whole process.
  try {
    run(peer, *state, stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Test media: %s\n", e.what());
    state->markClosed();
  }
}

}  // namespace zep
