#pragma once
// One H.264 encoder engine behind `H264Encoder`: the software one (openh264) and, where a video
// device offers one, a hardware engine. Each is opened for one picture size and frame rate.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace zep {

// What an engine is opened with; values already limited by `H264Encoder::configure`.
struct H264Settings {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t fps = 60;
  std::uint32_t bitrate = 6'000'000;
  // Rate-control buffer in bits: 250,000 below 1,000,000 bit/s, else a quarter of the bit rate.
  std::uint32_t bufferSize = 1'500'000;
  // Frames from one key frame to the next: two seconds.
  std::uint32_t gopSize = 120;
};

class H264Backend {
 public:
  virtual ~H264Backend() = default;
  // Encodes one NV12 picture of the opened size; returns the Annex B byte stream (start codes),
  // empty when the engine produced nothing for it. Throws on failure.
  virtual std::string encode(std::span<const std::uint8_t> nv12, std::int64_t time_100ns) = 0;
  // The next picture becomes a key frame (with its parameter sets).
  virtual void forceKeyFrame() = 0;
  // Changes the mean bit rate and buffer of the running engine; a refusal is ignored.
  virtual void setBitrate(std::uint32_t bitrate, std::uint32_t buffer_size) = 0;
  // Ends the stream: pending output is dropped and the engine released.
  virtual void close() = 0;
};

// A hardware engine opened for `settings` with its name, or none when the machine has no usable
// one. Throws nothing: an engine that fails to open is skipped.
struct HardwareEngine {
  std::unique_ptr<H264Backend> backend;
  std::string name;
};
using HardwareOpener = std::function<HardwareEngine(const H264Settings& settings)>;

// The machine's hardware engines: none unless a video device is present (see the .cpp).
HardwareEngine openHardwareEngine(const H264Settings& settings);

// The software engine; throws "Software H.264 encoder configuration failed" when it refuses the
// settings.
std::unique_ptr<H264Backend> openSoftwareEngine(const H264Settings& settings);

}  // namespace zep
