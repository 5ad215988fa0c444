// The audio thread: fill 1,920 pending floats from the recording (50 ms waits so that a stop is
// seen), play the block locally where asked, encode it, send it with a sample counter that
// advances only for sent packets.

#include "audio_thread.hpp"

#include <chrono>
#include <cstdio>
#include <span>
#include <stdexcept>

#include "audio_capture.hpp"
#include "foreground_window.hpp"
#include "local_playback.hpp"
#include "opus_encoder.hpp"

namespace zep {

namespace {

// More than 2 seconds of recorded sound not yet taken ends the thread.
constexpr std::size_t kMaxPendingFrames = 96'000;

void run(std::stop_token stop, AudioSession& session, LoopbackCapture& capture, LocalPlayback* playback) {
  ForegroundProbe foreground;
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
    if (playback) {
      if (foreground.isForeground(session.gameWindow())) {
        playback->play(std::span<const float>(block));
      } else {
        playback->pause();
      }
    }
    if (!session.audioTrackOpen()) continue;
    std::vector<std::uint8_t> packet = opus.encode(block);
    session.sendAudioPacket(packet, samples);
    samples += kAudioBlockFrames;
  }
}

}  // namespace

void runAudio(std::stop_token stop, AudioSession& session, std::uint32_t game_pid, bool local_playback) {
  LoopbackCapture capture;
  if (std::uint32_t code = capture.open(game_pid, kAudioRate, kAudioChannels)) {
    std::fprintf(stderr, "Zep audio: process loopback unavailable (0x%X), continuing video-only\n", code);
    session.setAudioMode("none");
    return;
  }
  // A playback that cannot be opened leaves the stream as it is, without local sound.
  LocalPlayback playback;
  const bool playing = local_playback && playback.open();
  try {
    run(stop, session, capture, playing ? &playback : nullptr);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Zep audio: %s\n", e.what());
  }
  playback.close();
  capture.close();
}

}  // namespace zep
