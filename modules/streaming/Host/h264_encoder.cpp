// H264Encoder: the limits of configure, the picture check, sample times, the hardware-to-software
// switch and the bit-rate change on the running engine.

#include "h264_encoder.hpp"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace zep {

// Turns captured pictures into H.264 through one engine at a time. configure has to come first: it
// fixes the size, limits the rates and opens the engine, while encode refuses a picture of another
// size, converts it into the reused input buffer and stamps it from a running count. When a
// hardware engine fails, encode opens the software one with the same settings and gives it the
// same picture.
H264Encoder::H264Encoder() : H264Encoder(openHardwareEngine) {}

H264Encoder::H264Encoder(HardwareOpener hardware) : hardwareOpener_(std::move(hardware)) {}

H264Encoder::~H264Encoder() { close(); }

std::uint32_t H264Encoder::limitFps(std::uint32_t fps) { return std::clamp(fps, 15u, 60u); }

std::uint32_t H264Encoder::limitBitrate(std::uint32_t bitrate) { return std::clamp(bitrate, 500'000u, 15'000'000u); }

// The two cases meet without a jump: at 1,000,000 a quarter is exactly 250,000.
std::uint32_t H264Encoder::bufferSizeFor(std::uint32_t bitrate) { return bitrate < 1'000'000 ? 250'000 : bitrate / 4; }

std::int64_t H264Encoder::sampleTime(std::uint64_t index, std::uint32_t fps) {
  // Multiplying before dividing keeps rounding from adding up: at 60 fps picture 1 is at 166,666
  // and picture 60 at exactly 10,000,000, one second.
  return static_cast<std::int64_t>(index * 10'000'000ull / fps);
}

H264Settings H264Encoder::settings() const {
  return H264Settings{width_, height_, fps_, bitrate_, bufferSizeFor(bitrate_), gopSizeFor(fps_)};
}

void H264Encoder::configure(std::uint32_t width, std::uint32_t height, std::uint32_t fps, std::uint32_t bitrate,
                            bool preferHardware) {
  // The old engine is closed before the size check, so after "Unsupported capture size" no engine
  // is open and encode throws until a later configure succeeds.
  close();
  width_ = width;
  height_ = height;
  fps_ = limitFps(fps);
  bitrate_ = limitBitrate(bitrate);
  if (width < 16 || height < 16 || width % 2 != 0 || height % 2 != 0 || width > 3840 || height > 2160) {
    throw std::runtime_error("Unsupported capture size");
  }
  input_.resize(nv12Size(width, height));
  if (preferHardware && hardwareOpener_) {
    HardwareEngine engine = hardwareOpener_(settings());
    if (engine.backend) {
      backend_ = std::move(engine.backend);
      hardware_ = true;
      kind_ = "hw";
      name_ = std::move(engine.name);
      return;
    }
  }
  openSoftware();
}

void H264Encoder::openSoftware() {
  // Needed when encode switches engines: the failed hardware engine is still held at that point.
  close();
  backend_ = openSoftwareEngine(settings());
  hardware_ = false;
  kind_ = "sw";
  name_ = kSoftwareName;
}

void H264Encoder::close() {
  if (backend_) backend_->close();
  backend_.reset();
  hardware_ = false;
}

void H264Encoder::requestKeyFrame() {
  if (backend_) backend_->forceKeyFrame();
}

void H264Encoder::setBitrate(std::uint32_t bitrate) {
  bitrate_ = limitBitrate(bitrate);
  if (backend_) backend_->setBitrate(bitrate_, bufferSizeFor(bitrate_));
}

std::string H264Encoder::encodeOnce(const CaptureFrame& frame) {
  writeNv12(frame, input_);
  const std::int64_t time = sampleTime(frameCount_, fps_);
  // Counted before the engine runs, so a failed attempt uses up its index and the software retry
  // gets the next sample time.
  ++frameCount_;
  return backend_->encode(input_, time);
}

std::string H264Encoder::encode(const CaptureFrame& frame, std::stop_token stop) {
  if (stop.stop_requested()) return {};
  if (!backend_) throw std::runtime_error("H.264 encoder is not configured");
  // BGRA takes four bytes a pixel: 1280x720 needs a stride of at least 5120 and, at that stride,
  // 3,686,400 bytes.
  const bool fits = frame.isNv12 ? frame.nv12.size() >= nv12Size(width_, height_)
                                 : frame.stride >= 4 * width_ &&
                                       frame.bgra.size() >= static_cast<std::size_t>(frame.stride) * height_;
  if (frame.width != width_ || frame.height != height_ || !fits) throw std::runtime_error("Game window size changed");
  try {
    return encodeOnce(frame);
  } catch (const std::exception&) {
    // A failure while stopping counts as the end of the stream, so no software engine is opened
    // for it.
    if (stop.stop_requested()) return {};
    // The switch clears hardware_, so a later failure of the software engine goes straight to the
    // caller.
    if (!hardware_) throw;
  }
  std::fputs("Zep Stream: hardware encoder runtime error, switching to software H.264\n", stderr);
  std::fflush(stderr);
  openSoftware();
  // The new engine knows none of the earlier pictures, so its output has to start with a key frame
  // to be decodable.
  requestKeyFrame();
  return encodeOnce(frame);
}

}  // namespace zep
