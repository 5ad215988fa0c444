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

#include <opus/opus.h>

#include "capture_frame.hpp"
#include "h264_encoder.hpp"

namespace zep {

namespace {

constexpr std::uint32_t kWidth = 640;
constexpr std::uint32_t kHeight = 360;
constexpr int kOpusRate = 48'000;
constexpr int kOpusChannels = 2;
constexpr std::uint32_t kOpusFrames = 960;  // 20 ms at 48 kHz
constexpr std::size_t kOpusBlockFloats = kOpusFrames * kOpusChannels;
constexpr std::size_t kMaxOpusPacket = 4000;

class OpusEncoder {
 public:
  OpusEncoder() {
    int error = OPUS_OK;
    encoder_ = opus_encoder_create(kOpusRate, kOpusChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
    if (!encoder_ || error != OPUS_OK || opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(128'000)) != OPUS_OK) {
      if (encoder_) opus_encoder_destroy(encoder_);
      throw std::runtime_error("Opus initialization failed");
    }
  }
  ~OpusEncoder() { opus_encoder_destroy(encoder_); }
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  std::vector<std::uint8_t> encode(const std::vector<float>& block) {
    if (block.size() != kOpusBlockFloats) throw std::runtime_error("Invalid audio block");
    std::vector<std::uint8_t> packet(kMaxOpusPacket);
    opus_int32 size = opus_encode_float(encoder_, block.data(), kOpusFrames, packet.data(),
                                        static_cast<opus_int32>(packet.size()));
    if (size < 0) throw std::runtime_error("Opus encoding failed");
    packet.resize(static_cast<std::size_t>(size));
    return packet;
  }

 private:
  ::OpusEncoder* encoder_ = nullptr;
};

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
  std::uint32_t fps = H264Encoder::limitFps(static_cast<std::uint32_t>(std::max(state.fps.load(), 1)));
  std::uint32_t bitrate = H264Encoder::limitBitrate(static_cast<std::uint32_t>(std::max(state.bitrate.load(), 0)));
  encoder.configure(kWidth, kHeight, fps, bitrate, true);
  OpusEncoder opus;
  const std::vector<float> silence(kOpusBlockFloats, 0.0f);
  auto report = [&] {
    state.sendStatus(encoder.kind(), encoder.name(), kWidth, kHeight, fps, bitrate / 1000, false);
  };

  CaptureFrame frame;
  frame.width = kWidth;
  frame.height = kHeight;
  frame.stride = 4 * kWidth;
  frame.bgra.resize(static_cast<std::size_t>(frame.stride) * kHeight);

  using Clock = std::chrono::steady_clock;
  const Clock::time_point start = Clock::now();
  Clock::time_point lastStatus = start - std::chrono::seconds(5);
  Clock::duration schedule{};
  std::uint64_t audioSamples = 0;
  for (std::uint64_t n = 0; !stop.stop_requested() && !state.closed(); ++n) {
    if (state.qualityChanged.exchange(false)) {
      std::uint32_t newFps = H264Encoder::limitFps(static_cast<std::uint32_t>(std::max(state.fps.load(), 1)));
      std::uint32_t newBitrate =
          H264Encoder::limitBitrate(static_cast<std::uint32_t>(std::max(state.bitrate.load(), 0)));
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
    while (audioSamples / 48 < n * 1000 / fps) {
      if (peer.audioOpen()) {
        std::vector<std::uint8_t> packet = opus.encode(silence);
        peer.sendAudio(packet, static_cast<std::uint32_t>(audioSamples));
      }
      audioSamples += kOpusFrames;
    }
    if (Clock::now() - lastStatus >= std::chrono::seconds(2)) {
      report();
      lastStatus = Clock::now();
    }
    schedule += std::chrono::milliseconds(1000 / fps);
    std::this_thread::sleep_until(start + schedule);
  }
}

}  // namespace

void runTestMedia(Peer& peer, std::stop_token stop) {
  std::shared_ptr<Peer::State> state = peer.state();
  if (!state) return;
  try {
    run(peer, *state, stop);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Test media: %s\n", e.what());
    state->markClosed();
  }
}

}  // namespace zep
