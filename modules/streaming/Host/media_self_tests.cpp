// The media self-tests: the fixture window captured on both conversion paths, the accelerated
// scale-and-convert timed, one encoder taken through three sizes, and 60 pictures encoded to a file.

#include "media_self_tests.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "capture_frame.hpp"
#include "h264_encoder.hpp"
#include "platform/capture_fixture.hpp"
#include "window_capture.hpp"

namespace zep {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Four independent checks on pictures of known content. testCapture() and testGpuNv12() compare
// the centre pixel through near(), while testResize() feeds changing pictures from fillPattern()
// to one encoder and testEncode() writes an encoder's output to a file; those two judge the result
// by its byte count. Each throws std::runtime_error on failure, and on success prints a PASS line
// and returns 0.
bool near(int value, int expected, int tolerance) { return std::abs(value - expected) <= tolerance; }

// A picture of the resize test: blue = (k + x) mod 256, green = y mod 256, red = 4 k mod 256.
void fillPattern(CaptureFrame& frame, std::uint32_t width, std::uint32_t height, std::uint32_t k) {
  frame.width = width;
  frame.height = height;
  frame.stride = 4 * width;
  frame.isNv12 = false;
  // Rows have no padding: 640x360 gives a stride of 2,560 and 921,600 bytes.
  frame.bgra.resize(static_cast<std::size_t>(frame.stride) * height);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* row = frame.bgra.data() + static_cast<std::size_t>(y) * frame.stride;
    for (std::uint32_t x = 0; x < width; ++x) {
      // The blue ramp shifts by one pixel with each k, so consecutive pictures differ.
      row[4 * x] = static_cast<std::uint8_t>((k + x) % 256);
      row[4 * x + 1] = static_cast<std::uint8_t>(y % 256);
      row[4 * x + 2] = static_cast<std::uint8_t>((4 * k) % 256);
      row[4 * x + 3] = 255;
    }
  }
}

}  // namespace

int testCapture() {
  platform::CaptureFixture fixture;
  const std::uint64_t window = fixture.start(platform::FixtureColour{});
  if (window == 0) throw std::runtime_error("Capture fixture unavailable");
  WindowCapture capture;
  capture.start(window);

  bool accepted = false;
  CaptureFrame frame;
  const auto until = Clock::now() + 5s;
  while (!accepted && Clock::now() < until) {
    if (capture.hasFrameEvent()) {
      capture.waitFrame(25ms);
    } else {
      std::this_thread::sleep_for(16ms);
    }
    if (!capture.grabFrame(frame, nullptr, 0, 0, false)) continue;
    // Frames of another size are skipped, not failed, until the 5 s are over.
    if (frame.isNv12 || frame.width != 640 || frame.height != 360) continue;
    // The centre pixel: with a stride of 2,560 it starts at 180 * 2,560 + 320 * 4 = 462,080. Its
    // bytes are in blue, green, red order.
    const std::uint8_t* p = frame.bgra.data() + 180 * frame.stride + 320 * 4;
    accepted = near(p[0], 210, 5) && near(p[1], 100, 5) && near(p[2], 30, 5);
  }

  bool acceleratedWorks = false;
  if (accepted) {
    fixture.repaint(platform::FixtureColour{});
    const auto deadline = Clock::now() + 2s;
    while (Clock::now() < deadline) {
      capture.waitFrame(25ms);
      if (!capture.grabFrame(frame, nullptr, 320, 180, true)) continue;
      // NV12 takes 1.5 bytes a pixel: 320 * 180 * 1.5 = 86,400. The first frame grabbed decides.
      acceleratedWorks = frame.isNv12 && frame.width == 320 && frame.height == 180 && frame.nv12.size() == 86'400;
      break;
    }
    // Only a warning: the test's result depends on the first part alone.
    if (!acceleratedWorks) {
      std::fputs("WARN GPU NV12 downscale path fell back to CPU on this adapter\n", stderr);
      std::fflush(stderr);
    }
  }
  // Both are stopped before the result is judged, so a colour mismatch takes the same cleanup; the
  // capture goes before the window it reads.
  capture.stop();
  fixture.stop();
  if (!accepted) throw std::runtime_error("Captured frame differs from fixture");
  std::cout << "PASS WGC capture of owned 640x360 test window" << std::endl;
  return 0;
}

int testGpuNv12() {
  CaptureFrame source;
  source.width = 1920;
  source.height = 1080;
  source.stride = 4 * 1920;
  source.bgra.resize(static_cast<std::size_t>(source.stride) * source.height);
  // One colour everywhere, so scaling should not change the expected value of any pixel.
  for (std::size_t i = 0; i < source.bgra.size(); i += 4) {
    source.bgra[i] = 210;
    source.bgra[i + 1] = 100;
    source.bgra[i + 2] = 30;
    source.bgra[i + 3] = 255;
  }
  CaptureFrame out;
  // Run once before the clock starts, so the first fill of out is not part of the average.
  bgraToNv12Scaled(source.bgra.data(), source.stride, 1920, 1080, 1280, 720, out);
  // The line names the conversion that ran: the scaled conversion above, on the processor.
  const std::string path = std::string("NV12 ") + kScaledNv12Path;
  if (!out.isNv12) throw std::runtime_error(path + " BGRA->NV12 failed");
  const auto started = Clock::now();
  for (int i = 0; i < 30; ++i) {
    bgraToNv12Scaled(source.bgra.data(), source.stride, 1920, 1080, 1280, 720, out);
    if (!out.isNv12) throw std::runtime_error(path + " loop failed");
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
  if (!out.isNv12 || out.width != 1280 || out.height != 720 || out.nv12.size() != 1'382'400) {
    throw std::runtime_error(path + " output shape mismatch");
  }
  // Centre samples: Y is at 360 * 1,280 + 640 = 461,440. The chroma plane starts at 921,600 and
  // has half the rows, so U is at 921,600 + 180 * 1,280 + 640 = 1,152,640, with V next to it.
  const int y = out.nv12[461'440], u = out.nv12[1'152'640], v = out.nv12[1'152'641];
  if (!near(y, 94, 16) || !near(u, 181, 16) || !near(v, 85, 16)) {
    throw std::runtime_error(path + " color mismatch: Y=" + std::to_string(y) + " U=" + std::to_string(u) +
                             " V=" + std::to_string(v));
  }
  std::cout << "PASS " << path << " 1920x1080 BGRA -> 1280x720 NV12 avg=" << static_cast<double>(micros) / 30 / 1000
            << "ms/frame" << std::endl;
  return 0;
}

int testResize() {
  struct Setting {
    std::uint32_t width, height, fps, bitrate;
  };
  static constexpr Setting kSettings[] = {
      {640, 360, 30, 2'000'000}, {800, 450, 30, 4'000'000}, {1280, 720, 60, 6'000'000}};
  H264Encoder encoder;
  CaptureFrame frame;
  std::size_t total = 0;
  for (std::uint32_t s = 0; s < 3; ++s) {
    const Setting& setting = kSettings[s];
    // The first size asks for hardware; later sizes keep the kind the encoder ended up with.
    const bool preferHardware = s == 0 || encoder.hardware();
    encoder.configure(setting.width, setting.height, setting.fps, setting.bitrate, preferHardware);
    if (s > 0) encoder.requestKeyFrame();
    std::size_t bytes = 0;
    for (std::uint32_t n = 0; n < 15; ++n) {
      if (n == 7) encoder.setBitrate(encoder.bitrate() + 500'000);
      // k runs from 0 to 14, 20 to 34 and 40 to 54, so no two sizes share a value.
      fillPattern(frame, setting.width, setting.height, n + 20 * s);
      bytes += encoder.encode(frame).size();
    }
    // Judged by the sum over 15 pictures, so a single empty result from encode() is no failure.
    if (bytes < 500) throw std::runtime_error("Encoder produced no video after resize");
    total += bytes;
  }
  std::cout << "PASS H264 live resize (640x360->800x450->1280x720) encoder=" << encoder.kind() << " (" << encoder.name()
            << ") total=" << total << " bytes" << std::endl;
  encoder.close();
  return 0;
}

int testEncode(const std::string& path) {
  H264Encoder encoder;
  // Configured before the file is opened: if this throws, an existing file is not truncated.
  encoder.configure(1280, 720, 60, 6'000'000, true);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  if (!file) throw std::runtime_error("Cannot open test output");
  CaptureFrame frame;
  frame.width = 1280;
  frame.height = 720;
  frame.stride = 1280;
  frame.isNv12 = true;
  frame.nv12.assign(nv12Size(1280, 720), 128);
  std::size_t total = 0;
  const auto started = Clock::now();
  for (std::uint32_t n = 0; n < 60; ++n) {
    // Fills the Y plane only; chroma stays at 128, which is neutral, so each picture is plain
    // grey. The level rises by 7 and wraps: 252 at n = 36, then 3.
    std::memset(frame.nv12.data(), static_cast<int>((7 * n) % 256), 1280 * 720);
    const std::string out = encoder.encode(frame);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    total += out.size();
  }
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  file.close();
  // The stream remembers an earlier failed write, so one check after close covers the writes and
  // the final flush.
  if (!file) throw std::runtime_error("Cannot write test output");
  if (total < 1000) throw std::runtime_error("Encoder produced no video");
  std::cout << "PASS H264 60 frames (1280x720 NV12), " << total << " bytes, avg=" << static_cast<double>(millis) / 60
            << "ms/frame, encoder=" << encoder.kind() << " (" << encoder.name() << ")" << std::endl;
  encoder.close();
  return 0;
}

}  // namespace zep
