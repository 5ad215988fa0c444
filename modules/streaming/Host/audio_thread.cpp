// The audio thread: fill 1,920 pending floats from the recording (50 ms waits so that a stop is
// seen), encode the block, send it with a sample counter that advances only for sent packets.

#include "audio_thread.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>

#include "audio_capture.hpp"
#include "opus_encoder.hpp"

namespace zep {

namespace {

// More than 2 seconds of recorded sound not yet taken ends the thread.
constexpr std::size_t kMaxPendingFrames = 96'000;

void run(std::stop_token stop, AudioSession& session, LoopbackCapture& capture) {
  OpusBlockEncoder opus;
  std::vector<float> pending;
  std::vector<float> block(kAudioBlockFloats);
  std::uint32_t samples = 0;
  for (;;) {
    while (pending.size() < kAudioBlockFloats) {
      if (stop.stop_requested() || session.closed() || !capture.isOpen()) return;
      LoopbackCapture::Read read = capture.read(pending, std::chrono::milliseconds(50));
      if (read == LoopbackCapture::Read::failed) return;
      if (pending.size() / kAudioChannels > kMaxPendingFrames) return;
    }
    block.assign(pending.begin(), pending.begin() + kAudioBlockFloats);
    pending.erase(pending.begin(), pending.begin() + kAudioBlockFloats);
    if (!session.audioTrackOpen()) continue;
    std::vector<std::uint8_t> packet = opus.encode(block);
    session.sendAudioPacket(packet, samples);
    samples += kAudioBlockFrames;
  }
}

}  // namespace

void runAudio(std::stop_token stop, AudioSession& session, std::uint32_t game_pid) {
  LoopbackCapture capture;
  if (std::uint32_t code = capture.open(game_pid, kAudioRate, kAudioChannels)) {
    std::fprintf(stderr, "Zep audio: process loopback unavailable (0x%X), continuing video-only\n", code);
    session.setAudioMode("none");
    return;
  }
  try {
    run(stop, session, capture);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zep audio: %s\n", e.what());
  }
  capture.close();
}

}  // namespace zep
