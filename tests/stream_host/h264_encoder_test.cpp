// The H.264 encoder: its limits and size checks, what the software engine's stream holds (Baseline,
// key frames by period and on request, decodable at the configured size), and the hardware
// engine's choice, bit-rate changes and switch to software when it fails while running.

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "h264_encoder.hpp"
#include "stream_host/h264_helpers.hpp"

namespace zep {
namespace {

using test::bgraPattern;
using test::hasIdr;
using test::nv12Flat;

// Returns the message of the std::exception that `call` throws, or an empty string when it throws
// none. Exceptions of other types pass through and fail the test.
std::string errorOf(auto&& call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

// A hardware engine that records what it is told and fails its encodes when asked to.
struct FakeHardware {
  // Held by shared_ptr because the encoder owns the engine and may destroy it, while the test
  // still reads the counters afterwards.
  struct Calls {
    int opened = 0;
    int encodes = 0;
    int keyFrames = 0;
    int closed = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> bitrates;
    H264Settings settings;
  };
  class Engine final : public H264Backend {
   public:
    Engine(std::shared_ptr<Calls> calls, bool fail) : calls_(std::move(calls)), fail_(fail) {}
    std::string encode(std::span<const std::uint8_t>, std::int64_t) override {
      // Counted before the throw, so a failed attempt shows up in `encodes` as well.
      ++calls_->encodes;
      if (fail_) throw std::runtime_error("device lost");
      // The explicit length of 7 keeps the embedded zeros: four start code bytes, the header 0x65
      // and the letters "hw". The low five bits of 0x65 are 5, so the output reads as a key frame.
      return std::string("\0\0\0\1\x65hw", 7);
    }
    void forceKeyFrame() override { ++calls_->keyFrames; }
    void setBitrate(std::uint32_t bitrate, std::uint32_t buffer) override {
      calls_->bitrates.emplace_back(bitrate, buffer);
    }
    void close() override { ++calls_->closed; }

   private:
    std::shared_ptr<Calls> calls_;
    bool fail_;
  };

  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // `fail` affects encoding only; opening succeeds either way. The lambda holds its own reference
  // to the counters, and `settings` keeps those of the latest opening.
  HardwareOpener opener(bool fail) {
    return [calls = calls, fail](const H264Settings& settings) {
      ++calls->opened;
      calls->settings = settings;
      return HardwareEngine{std::make_unique<Engine>(calls, fail), "Test GPU H.264"};
    };
  }
};

TEST(H264Encoder, ConfigureLimitsFrameRateAndBitRate) {
  // One case above both limits, one below both and one inside them: 90 fps becomes 60 and 10
  // becomes 15, while 30 stays as it is.
  struct Case {
    std::uint32_t fps, bitrate, wantFps, wantBitrate;
  } cases[] = {{90, 20'000'000, 60, 15'000'000}, {10, 100'000, 15, 500'000}, {30, 2'000'000, 30, 2'000'000}};
  for (const Case& c : cases) {
    FakeHardware hw;
    H264Encoder encoder(hw.opener(false));
    encoder.configure(1920, 1080, c.fps, c.bitrate, true);
    EXPECT_EQ(encoder.fps(), c.wantFps);
    EXPECT_EQ(encoder.bitrate(), c.wantBitrate);
    // The engine is opened with the limited values, its buffer and a two-second key-frame period.
    EXPECT_EQ(hw.calls->settings.fps, c.wantFps);
    EXPECT_EQ(hw.calls->settings.bitrate, c.wantBitrate);
    EXPECT_EQ(hw.calls->settings.bufferSize, H264Encoder::bufferSizeFor(c.wantBitrate));
    EXPECT_EQ(hw.calls->settings.gopSize, 2 * c.wantFps);
  }
  // The buffer is a quarter of the bit rate but at least 250,000: 800,000 / 4 = 200,000 is raised
  // to that floor, and 6,000,000 / 4 = 1,500,000 stands.
  EXPECT_EQ(H264Encoder::bufferSizeFor(800'000), 250'000u);
  EXPECT_EQ(H264Encoder::bufferSizeFor(6'000'000), 1'500'000u);
  EXPECT_EQ(H264Encoder::gopSizeFor(30), 60u);
}

TEST(H264Encoder, RefusesSizesOutsideTheRange) {
  // Odd widths and heights, sizes that are too small, and the next even step beyond 3840 or 2160
  // are each refused.
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {{1921, 1080}, {8, 8},   {3842, 2160},
                                                           {1920, 2162}, {16, 15}, {14, 16}};
  for (auto [w, h] : sizes) {
    H264Encoder encoder;
    EXPECT_EQ(errorOf([&] { encoder.configure(w, h, 60, 6'000'000, false); }), "Unsupported capture size")
        << w << "x" << h;
    // A refused size must leave no engine behind.
    EXPECT_FALSE(encoder.hasTransform());
  }
  // The upper limit itself is allowed; 3842 by 2160 above is already too wide.
  H264Encoder largest;
  largest.configure(3840, 2160, 30, 15'000'000, false);
  EXPECT_TRUE(largest.hasTransform());
}

TEST(H264Encoder, SampleTimesCountInHundredNanoseconds) {
  EXPECT_EQ(H264Encoder::sampleTime(0, 60), 0);
  EXPECT_EQ(H264Encoder::sampleTime(1, 60), 166'666);
  // Times come from the picture's index, not from adding durations: 2 * 10,000,000 / 60 is
  // 333,333, while twice the rounded duration would be 333,332 and the error would grow with each
  // picture.
  EXPECT_EQ(H264Encoder::sampleTime(2, 60), 333'333);
  EXPECT_EQ(H264Encoder::sampleDuration(60), 166'666);
  // Far into a session the product does not overflow 32 bits.
  EXPECT_EQ(H264Encoder::sampleTime(60 * 3600 * 24, 60), 864'000'000'000);
}

TEST(H264Encoder, SoftwareStreamIsBaselineWithKeyFramesByPeriodAndRequest) {
  H264Encoder encoder;
  encoder.configure(640, 360, 15, 2'000'000, true);
  EXPECT_EQ(encoder.kind(), "sw");
  EXPECT_EQ(encoder.name(), "Microsoft H.264 Software MFT");
  EXPECT_FALSE(encoder.hardware());

  test::TestDecoder decoder;
  std::vector<bool> idr;
  for (std::uint32_t n = 0; n < 34; ++n) {
    // Asked for before picture 33 is encoded, so that same picture must be the key frame. The
    // period alone would give the next one at picture 60.
    if (n == 33) encoder.requestKeyFrame();
    const std::string out = encoder.encode(bgraPattern(640, 360, n));
    ASSERT_FALSE(out.empty()) << "picture " << n;
    // 66 is the profile_idc of Baseline.
    if (n == 0) {
      EXPECT_EQ(test::spsProfile(out), 66);
    }
    // One decoder takes the pictures in order, because those between key frames are predicted from
    // earlier ones.
    ASSERT_TRUE(decoder.feed(out)) << "picture " << n;
    idr.push_back(hasIdr(out));
  }
  EXPECT_EQ(decoder.decoded, 34);
  EXPECT_EQ(decoder.width, 640);
  EXPECT_EQ(decoder.height, 360);
  EXPECT_EQ(encoder.frameCount(), 34u);
  // 15 fps: a key frame every 30 pictures, and one more on request.
  for (std::size_t n = 0; n < idr.size(); ++n) {
    EXPECT_EQ(idr[n], n == 0 || n == 30 || n == 33) << "picture " << n;
  }
}

TEST(H264Encoder, NoiseFarOverTheRateStillGivesEveryPicture) {
  // Noise needs far more than 500,000 bit/s at any quantizer: every picture is still encoded
  // (the phone keeps its frame rate) and none fails.
  H264Encoder encoder;
  // At 60 fps this leaves about 8,333 bits, roughly 1 KB, for a picture of 230,400 pixels.
  encoder.configure(640, 360, 60, 500'000, false);
  CaptureFrame frame = bgraPattern(640, 360, 0);
  std::uint32_t state = 1;
  test::TestDecoder decoder;
  for (int n = 0; n < 30; ++n) {
    // `state` carries on from picture to picture, so each one is new noise and prediction from the
    // last gains nothing. The top byte is used because the low bits of such a generator repeat
    // after short periods.
    for (auto& byte : frame.bgra) {
      state = state * 1664525u + 1013904223u;
      byte = static_cast<std::uint8_t>(state >> 24);
    }
    const std::string out = encoder.encode(frame);
    ASSERT_FALSE(out.empty()) << "picture " << n;
    ASSERT_TRUE(decoder.feed(out)) << "picture " << n;
  }
  EXPECT_EQ(decoder.decoded, 30);
}

TEST(H264Encoder, TakesNv12AndKeepsItsPicture) {
  H264Encoder encoder;
  encoder.configure(320, 180, 30, 1'000'000, false);
  test::TestDecoder decoder;
  for (int n = 0; n < 3; ++n) ASSERT_TRUE(decoder.feed(encoder.encode(nv12Flat(320, 180, 200))));
  EXPECT_EQ(decoder.decoded, 3);
  // The margin of 3 covers coding loss only. Squeezing luma from full to limited range would turn
  // 200 into about 188 and fail here.
  EXPECT_NEAR(decoder.centreLuma, 200, 3);
}

TEST(H264Encoder, RefusesPicturesThatDoNotFit) {
  H264Encoder encoder;
  encoder.configure(320, 180, 30, 1'000'000, false);
  CaptureFrame shortRows = bgraPattern(320, 180, 0);
  // A row of 320 BGRA pixels needs 1,280 bytes; this stride says 1,276.
  shortRows.stride = 4 * 319;
  CaptureFrame shortBuffer = bgraPattern(320, 180, 0);
  // One byte short of 180 rows of 1,280 bytes.
  shortBuffer.bgra.resize(shortBuffer.bgra.size() - 1);
  CaptureFrame shortNv12 = nv12Flat(320, 180, 10);
  // The luma plane stays whole and the last chroma byte is missing, so the check has to cover both
  // planes.
  shortNv12.nv12.pop_back();
  for (const CaptureFrame& frame :
       {bgraPattern(322, 180, 0), bgraPattern(320, 178, 0), shortRows, shortBuffer, shortNv12}) {
    EXPECT_EQ(errorOf([&] { encoder.encode(frame); }), "Game window size changed");
  }
  // The count moves only for pictures that got past the size checks.
  EXPECT_EQ(encoder.frameCount(), 0u);
  H264Encoder unconfigured;
  // Only the presence of an error is required here; its text is left open.
  EXPECT_NE(errorOf([&] { unconfigured.encode(bgraPattern(320, 180, 0)); }), "");
}

TEST(H264Encoder, AStopGivesNoOutputAndCountsNoPicture) {
  H264Encoder encoder;
  encoder.configure(320, 180, 30, 1'000'000, false);
  std::stop_source stop;
  stop.request_stop();
  // A stop is not an error: the call returns an empty string and does not throw.
  EXPECT_EQ(encoder.encode(bgraPattern(320, 180, 0), stop.get_token()), "");
  EXPECT_EQ(encoder.frameCount(), 0u);
}

TEST(H264Encoder, HardwareOnlyWhenPreferredAndUsable) {
  FakeHardware hw;
  H264Encoder encoder(hw.opener(false));
  encoder.configure(640, 360, 60, 6'000'000, true);
  EXPECT_EQ(encoder.kind(), "hw");
  EXPECT_EQ(encoder.name(), "Test GPU H.264");
  EXPECT_EQ(encoder.encode(bgraPattern(640, 360, 0)), std::string("\0\0\0\1\x65hw", 7));

  // Configuring again closes the running hardware engine, and without the preference the opener is
  // not called, so `opened` stays at 1.
  encoder.configure(640, 360, 60, 6'000'000, false);
  EXPECT_EQ(hw.calls->opened, 1);
  EXPECT_EQ(hw.calls->closed, 1);
  EXPECT_EQ(encoder.kind(), "sw");
  EXPECT_EQ(encoder.name(), "Microsoft H.264 Software MFT");

  // An opener that returns an empty HardwareEngine reports that there is no usable hardware;
  // configure then falls back to software without an error.
  H264Encoder none([](const H264Settings&) { return HardwareEngine{}; });
  none.configure(640, 360, 60, 6'000'000, true);
  EXPECT_EQ(none.kind(), "sw");
  // The machine's own lookup: this build has no hardware engine.
  H264Encoder machine;
  machine.configure(640, 360, 60, 6'000'000, true);
  EXPECT_EQ(machine.kind(), "sw");
}

TEST(H264Encoder, BitRateChangesReachTheRunningEngineWithinLimits) {
  FakeHardware hw;
  H264Encoder encoder(hw.opener(false));
  encoder.configure(640, 360, 60, 6'000'000, true);
  encoder.setBitrate(800'000);
  encoder.setBitrate(20'000'000);
  encoder.setBitrate(100'000);
  using Pair = std::pair<std::uint32_t, std::uint32_t>;
  // Each pair is the limited rate and its buffer: 20,000,000 is cut to 15,000,000 with 3,750,000,
  // and 100,000 is raised to 500,000, whose quarter is lifted to 250,000.
  EXPECT_EQ(hw.calls->bitrates, (std::vector<Pair>{{800'000, 250'000}, {15'000'000, 3'750'000}, {500'000, 250'000}}));
  EXPECT_EQ(encoder.bitrate(), 500'000u);
  // Rate changes are applied to the open engine, which is not opened again.
  EXPECT_EQ(hw.calls->opened, 1);
  encoder.requestKeyFrame();
  EXPECT_EQ(hw.calls->keyFrames, 1);
}

TEST(H264Encoder, FailingHardwareSwitchesToSoftwareOnceAndKeepsThePicture) {
  FakeHardware hw;
  // Opening works and the first encode throws, so this covers a failure while running, not one
  // during configure.
  H264Encoder encoder(hw.opener(true));
  encoder.configure(640, 360, 30, 2'000'000, true);
  ASSERT_EQ(encoder.kind(), "hw");
  ::testing::internal::CaptureStderr();
  const std::string out = encoder.encode(bgraPattern(640, 360, 0));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "Zep Stream: hardware encoder runtime error, switching to software H.264\n");
  EXPECT_EQ(encoder.kind(), "sw");
  EXPECT_EQ(encoder.name(), "Microsoft H.264 Software MFT");
  // The failed engine is tried once, closed once and not used again.
  EXPECT_EQ(hw.calls->encodes, 1);
  EXPECT_EQ(hw.calls->closed, 1);
  // The same picture, in software, as a key frame; the failed sample still counted.
  EXPECT_TRUE(hasIdr(out));
  EXPECT_EQ(encoder.frameCount(), 2u);
  test::TestDecoder decoder;
  EXPECT_TRUE(decoder.feed(out));
  EXPECT_EQ(decoder.width, 640);
  // Software failures reach the caller: a closed engine is one.
  ::testing::internal::CaptureStderr();
  // The next picture goes straight to software, so the switch message is not printed a second
  // time.
  EXPECT_FALSE(encoder.encode(bgraPattern(640, 360, 1)).empty());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace zep
