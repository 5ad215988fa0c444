// The Opus block encoder over libopus.

#include "opus_encoder.hpp"

#include <stdexcept>

#include <opus/opus.h>

namespace zep {

namespace {
// Holds one libopus encoder for the object's lifetime and turns each fixed-size block into its own
// packet. Encoder state carries over between calls, so blocks belong in playback order.
constexpr std::size_t kMaxOpusPacket = 4000;
constexpr opus_int32 kOpusBitrate = 128'000;
}  // namespace

OpusBlockEncoder::OpusBlockEncoder() {
  int error = OPUS_OK;
  encoder_ = opus_encoder_create(kAudioRate, kAudioChannels, OPUS_APPLICATION_RESTRICTED_LOWDELAY, &error);
  if (!encoder_ || error != OPUS_OK || opus_encoder_ctl(encoder_, OPUS_SET_BITRATE(kOpusBitrate)) != OPUS_OK) {
    // A constructor that throws never runs the destructor, so an encoder already created must be
    // freed here.
    if (encoder_) opus_encoder_destroy(encoder_);
    throw std::runtime_error("Opus initialization failed");
  }
}

OpusBlockEncoder::~OpusBlockEncoder() { opus_encoder_destroy(encoder_); }

std::vector<std::uint8_t> OpusBlockEncoder::encode(const std::vector<float>& block) {
  if (block.size() != kAudioBlockFloats) throw std::runtime_error("Invalid audio block");
  std::vector<std::uint8_t> packet(kMaxOpusPacket);
  // libopus counts samples per channel, hence 960 rather than 1,920; it returns the packet's byte
  // count or a negative error.
  opus_int32 size = opus_encode_float(encoder_, block.data(), kAudioBlockFrames, packet.data(),
                                      static_cast<opus_int32>(packet.size()));
  if (size < 0) throw std::runtime_error("Opus encoding failed");
  packet.resize(static_cast<std::size_t>(size));
  return packet;
}

}  // namespace zep
