#pragma once
// Opus encoding of the streamed audio: 48 kHz stereo blocks of 20 ms (960 frames, 1,920 floats)
// in the low-delay application at 128 kbit/s, packets of at most 4,000 bytes.

#include <cstddef>
#include <cstdint>
#include <vector>

struct OpusEncoder;

namespace zep {

inline constexpr int kAudioRate = 48'000;
inline constexpr int kAudioChannels = 2;
inline constexpr std::uint32_t kAudioBlockFrames = 960;
inline constexpr std::size_t kAudioBlockFloats = kAudioBlockFrames * kAudioChannels;

class OpusBlockEncoder {
 public:
  // Throws std::runtime_error "Opus initialization failed".
  OpusBlockEncoder();
  ~OpusBlockEncoder();
  OpusBlockEncoder(const OpusBlockEncoder&) = delete;
  OpusBlockEncoder& operator=(const OpusBlockEncoder&) = delete;

  // One block of interleaved floats; throws "Invalid audio block" for another size and
  // "Opus encoding failed" when the encoder refuses it.
  std::vector<std::uint8_t> encode(const std::vector<float>& block);

 private:
  ::OpusEncoder* encoder_ = nullptr;
};

}  // namespace zep
