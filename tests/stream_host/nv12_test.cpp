// BGRA to NV12: the plain formula's values and its 2 x 2 averaging, and how far the accelerated
// (libyuv) conversion and scaling may be from it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "capture_frame.hpp"
#include "stream_host/h264_helpers.hpp"

namespace zep {
namespace {

TEST(Nv12, UniformColourGivesTheFormulasValues) {
  const CaptureFrame frame = test::bgraUniform(64, 32, 210, 100, 30);
  std::vector<std::uint8_t> out(nv12Size(64, 32));
  writeNv12(frame, out);
  for (std::size_t i = 0; i < 64 * 32; ++i) ASSERT_EQ(out[i], 95) << i;
  for (std::size_t i = 64 * 32; i < out.size(); i += 2) {
    ASSERT_EQ(out[i], 187) << i;
    ASSERT_EQ(out[i + 1], 90) << i;
  }
}

TEST(Nv12, ChromaAveragesEachBlockAndValuesStayInRange) {
  // One 2 x 2 block of white, black, pure red and pure blue; a second block all pure red.
  CaptureFrame frame = test::bgraUniform(4, 2, 0, 0, 255);
  auto px = [&](int x, int y, std::uint8_t b, std::uint8_t g, std::uint8_t r) {
    std::uint8_t* p = frame.bgra.data() + y * frame.stride + 4 * x;
    p[0] = b, p[1] = g, p[2] = r;
  };
  px(0, 0, 255, 255, 255);
  px(1, 0, 0, 0, 0);
  px(0, 1, 0, 0, 255);
  px(1, 1, 255, 0, 0);
  std::vector<std::uint8_t> out(nv12Size(4, 2));
  writeNv12(frame, out);
  EXPECT_EQ(out[0], 235);  // white
  EXPECT_EQ(out[1], 16);   // black
  EXPECT_EQ(out[4], 82);   // red
  EXPECT_EQ(out[5], 41);   // blue
  // Block means B = 127, G = 63, R = 127.
  EXPECT_EQ(out[8], ((112 * 127 - 74 * 63 - 38 * 127 + 128) >> 8) + 128);
  EXPECT_EQ(out[9], ((112 * 127 - 18 * 127 - 94 * 63 + 128) >> 8) + 128);
  // Pure red: U below the middle (arithmetic shift of a negative value), V near the top.
  EXPECT_EQ(out[10], ((-38 * 255 + 128) >> 8) + 128);
  EXPECT_EQ(out[11], ((112 * 255 + 128) >> 8) + 128);
}

TEST(Nv12, NoisePictureAcceleratedPathStaysWithinTwoOfThePlainOne) {
  CaptureFrame frame = test::bgraUniform(128, 64, 0, 0, 0);
  std::mt19937 random(7);
  for (auto& byte : frame.bgra) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> plain(nv12Size(128, 64));
  writeNv12(frame, plain);
  CaptureFrame fast;
  bgraToNv12Scaled(frame.bgra.data(), frame.stride, 128, 64, 128, 64, fast);
  ASSERT_TRUE(fast.isNv12);
  ASSERT_EQ(fast.nv12.size(), plain.size());
  int worst = 0;
  for (std::size_t i = 0; i < plain.size(); ++i) worst = std::max(worst, std::abs(plain[i] - fast.nv12[i]));
  EXPECT_LE(worst, 2);
  // The copy path of writeNv12 hands NV12 on unchanged.
  std::vector<std::uint8_t> copied(plain.size());
  writeNv12(fast, copied);
  EXPECT_EQ(copied, fast.nv12);
}

TEST(Nv12, ScaledConversionKeepsAUniformColour) {
  const CaptureFrame frame = test::bgraUniform(1920, 1080, 210, 100, 30);
  CaptureFrame out;
  bgraToNv12Scaled(frame.bgra.data(), frame.stride, 1920, 1080, 1280, 720, out);
  EXPECT_EQ(out.width, 1280u);
  EXPECT_EQ(out.height, 720u);
  EXPECT_EQ(out.stride, 1280u);
  ASSERT_EQ(out.nv12.size(), 1'382'400u);
  EXPECT_NEAR(out.nv12[461'440], 95, 2);
  EXPECT_NEAR(out.nv12[1'152'640], 187, 2);
  EXPECT_NEAR(out.nv12[1'152'641], 90, 2);
}

}  // namespace
}  // namespace zep
