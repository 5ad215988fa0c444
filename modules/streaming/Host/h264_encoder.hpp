#pragma once
// H.264 for the video track: Baseline, no B-frames, constant bit rate, a key frame every two
// seconds and on request; a hardware engine when one is usable, else the software one, to which a
// failing hardware engine switches once while running.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "capture_frame.hpp"
#include "h264_backend.hpp"

namespace zep {

class H264Encoder {
 public:
  static constexpr const char* kSoftwareName = "Microsoft H.264 Software MFT";

  H264Encoder();
  // Tests and the self-tests give their own way of finding a hardware engine.
  explicit H264Encoder(HardwareOpener hardware);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Closes the current engine and opens one for the size: fps limited to 15..60, bitrate to
  // 500,000..15,000,000. Throws "Unsupported capture size" (a side below 16, odd, wider than 3840
  // or taller than 2160) and the software engine's failure.
  void configure(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                 bool preferHardware);
  // The encoded bytes of one picture (H.264 byte stream with start codes), empty when stopping
  // or when the engine gave nothing yet. Throws "Game window size changed" for a picture of
  // another size, and failures that remain after the hardware-to-software switch.
  std::string encode(const CaptureFrame& frame, std::stop_token stop = {});
  void requestKeyFrame();
  // A new bit rate on the running engine (limited like configure's); nothing without an engine.
  void setBitrate(std::uint32_t bitrate);
  // Ends the stream and releases the engine; configure runs it first.
  void close();

  bool hasTransform() const { return backend_ != nullptr; }
  bool hardware() const { return hardware_; }
  const std::string& kind() const { return kind_; }
  const std::string& name() const { return name_; }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t fps() const { return fps_; }
  std::uint32_t bitrate() const { return bitrate_; }
  std::uint64_t frameCount() const { return frameCount_; }

  static std::uint32_t limitFps(std::uint32_t fps);
  static std::uint32_t limitBitrate(std::uint32_t bitrate);
  static std::uint32_t bufferSizeFor(std::uint32_t bitrate);
  static std::uint32_t gopSizeFor(std::uint32_t fps) { return 2 * fps; }
  // Presentation time of picture `index` in 100-nanosecond units, and one picture's duration.
  static std::int64_t sampleTime(std::uint64_t index, std::uint32_t fps);
  static std::int64_t sampleDuration(std::uint32_t fps) { return 10'000'000 / fps; }

 private:
  H264Settings settings() const;
  void openSoftware();
  std::string encodeOnce(const CaptureFrame& frame);

  HardwareOpener hardwareOpener_;
  std::unique_ptr<H264Backend> backend_;
  bool hardware_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  std::uint32_t fps_ = 60;
  std::uint32_t bitrate_ = 6'000'000;
  std::uint64_t frameCount_ = 0;
  std::string kind_ = "sw";
  std::string name_ = kSoftwareName;
  std::vector<std::uint8_t> input_;
};

}  // namespace zep
