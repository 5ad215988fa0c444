// Window capture on a virtual display: the fixture's colour on both paths, a covered window,
// new pictures only after drawing, a size change, a hidden and a closed window, and the size
// rules of the crop and the fit to the session's maximum.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "common/xvfb.hpp"
#include "platform/capture_fixture.hpp"
#include "window_capture.hpp"

namespace zep {
namespace {

using namespace std::chrono_literals;
using platform::CaptureFixture;
using platform::FixtureColour;

// Checks WindowCapture one call at a time, without the video thread. The size rules are tested as
// plain arithmetic; the other tests capture fixture windows and wait for a frame before grabbing
// it, which grab() repeats until a picture comes. A failed grab can mean that nothing new was
// drawn, that the size changed, or that the window is hidden or gone, so the tests also look at
// the minimized flag and at WindowProbe. Pixel colours show which window and which drawing a
// picture came from.
TEST(CaptureSize, CropAndFitFollowTheSizeRules) {
  struct Case {
    PictureSize client;
    std::uint32_t maxWidth, maxHeight;
    PictureSize crop, out;
  } cases[] = {
      {{641, 361}, 1920, 1080, {640, 360}, {640, 360}},
      {{4000, 2500}, 1920, 1080, {3840, 2160}, {1920, 1080}},
      {{2560, 1440}, 1920, 1080, {2560, 1440}, {1920, 1080}},
      {{2560, 1440}, 63, 1080, {2560, 1440}, {2560, 1440}},  // a maximum below 64 disables scaling
      {{2560, 1440}, 0, 0, {2560, 1440}, {2560, 1440}},
      {{1000, 20}, 64, 64, {1000, 20}, {64, 16}},  // a side never goes below 16
      {{801, 451}, 320, 180, {800, 450}, {320, 180}},
      {{1280, 1024}, 1920, 1080, {1280, 1024}, {1280, 1024}},
      {{1281, 1081}, 1280, 720, {1280, 1080}, {852, 720}},
  };
  // The crop comes first and the fit works on its result: 1281 x 1081 is cut to 1280 x 1080, then
  // 720 / 1080 scales the width to 853.3, which becomes the even 852. For 1000 x 20 the scale is
  // 0.064, and the height of 1.28 is raised to 16.
  for (const Case& c : cases) {
    PictureSize crop;
    ASSERT_TRUE(cropOfClient(c.client, crop)) << c.client.width;
    EXPECT_EQ(crop, c.crop) << c.client.width << "x" << c.client.height;
    EXPECT_EQ(fitToMaximum(crop, c.maxWidth, c.maxHeight), c.out) << c.client.width << "x" << c.client.height;
  }
  PictureSize crop;
  EXPECT_FALSE(cropOfClient({15, 400}, crop));
  EXPECT_FALSE(cropOfClient({400, 15}, crop));
  EXPECT_TRUE(cropOfClient({16, 16}, crop));
}

struct Capture : ::testing::Test {
  void SetUp() override {
    const std::string display = tarnell::test::ensure_display();
    ASSERT_EQ(display, "");
  }

  // Grabs until a picture comes or a second passes.
  bool grab(WindowCapture& capture, CaptureFrame& frame, bool accelerated, std::uint32_t maxW = 0,
            std::uint32_t maxH = 0, bool* minimized = nullptr) {
    // 40 turns of up to 25 ms make the second. The result of the wait is ignored, because a
    // wake-up does not guarantee a picture and a size change costs a turn.
    for (int turn = 0; turn < 40; ++turn) {
      capture.waitFrame(25ms);
      if (capture.grabFrame(frame, minimized, maxW, maxH, accelerated)) return true;
    }
    return false;
  }

  static void expectBgraColour(const CaptureFrame& frame, FixtureColour c, std::uint32_t x, std::uint32_t y) {
    // Rows are `stride` bytes apart with 4 bytes per pixel, blue first. In a 640 x 360 picture,
    // pixel (639, 359) starts at 359 * 2560 + 2556 = 921,596, the last four bytes of the image.
    const std::uint8_t* p = frame.bgra.data() + static_cast<std::size_t>(y) * frame.stride + 4 * x;
    EXPECT_NEAR(p[0], c.blue, 5);
    EXPECT_NEAR(p[1], c.green, 5);
    EXPECT_NEAR(p[2], c.red, 5);
  }
};

TEST_F(Capture, CoveredWindowGivesItsOwnColourOnBothPaths) {
  CaptureFixture fixture;
  const std::uint64_t window = fixture.start(FixtureColour{}, 0, 0, 640, 360);
  ASSERT_NE(window, 0u);
  // Another window right on top of it.
  CaptureFixture cover;
  // Larger than the window below and at the same origin, so a picture taken from the screen would
  // show 250 in each channel.
  ASSERT_NE(cover.start(FixtureColour{250, 250, 250}, 0, 0, 700, 400), 0u);

  WindowCapture capture;
  capture.start(window);
  EXPECT_TRUE(capture.hasFrameEvent());
  CaptureFrame frame;
  ASSERT_TRUE(grab(capture, frame, false));
  EXPECT_EQ(frame.width, 640u);
  EXPECT_EQ(frame.height, 360u);
  EXPECT_EQ(frame.stride, 2560u);
  EXPECT_FALSE(frame.isNv12);
  expectBgraColour(frame, FixtureColour{}, 320, 180);
  expectBgraColour(frame, FixtureColour{}, 639, 359);

  // Nothing drew: no new picture.
  EXPECT_FALSE(capture.waitFrame(50ms));
  EXPECT_FALSE(capture.grabFrame(frame, nullptr, 0, 0, false));

  // A new colour, scaled to 320 x 180 and converted on the accelerated path.
  fixture.repaint(FixtureColour{200, 40, 90});
  ASSERT_TRUE(grab(capture, frame, true, 320, 180));
  ASSERT_TRUE(frame.isNv12);
  EXPECT_EQ(frame.width, 320u);
  EXPECT_EQ(frame.height, 180u);
  // NV12 holds 320 * 180 = 57,600 luma bytes and half as many for chroma, 28,800.
  ASSERT_EQ(frame.nv12.size(), 86'400u);
  // Y, U, V of red 200, green 40, blue 90 by the plain formula, within libyuv's rounding.
  const int y = ((25 * 90 + 129 * 40 + 66 * 200 + 128) >> 8) + 16;
  // The sum for U is -352, which the shift rounds down to -2. The three values come to Y 97, U 126
  // and V 194.
  const int u = ((112 * 90 - 74 * 40 - 38 * 200 + 128) >> 8) + 128;
  const int v = ((112 * 200 - 18 * 90 - 94 * 40 + 128) >> 8) + 128;
  EXPECT_NEAR(frame.nv12[90 * 320 + 160], y, 2);
  // Chroma has half the rows, with U and V side by side: picture row 90 uses chroma row 45, and
  // column 160 has U at byte 160 and V at 161.
  EXPECT_NEAR(frame.nv12[320 * 180 + 45 * 320 + 160], u, 2);
  EXPECT_NEAR(frame.nv12[320 * 180 + 45 * 320 + 161], v, 2);
}

TEST_F(Capture, SizeChangeGivesOneEmptyTurnThenTheNewSize) {
  CaptureFixture fixture;
  const std::uint64_t window = fixture.start(FixtureColour{}, 10, 10, 641, 361);
  ASSERT_NE(window, 0u);
  WindowCapture capture;
  capture.start(window);
  CaptureFrame frame;
  ASSERT_TRUE(grab(capture, frame, false));
  EXPECT_EQ(frame.width, 640u);  // the odd client area rounded down to even
  EXPECT_EQ(frame.height, 360u);

  fixture.resize(800, 450);
  fixture.repaint(FixtureColour{10, 220, 30});
  // A longer wait than in grab(), to let the resize arrive before the single grab that is expected
  // to find it.
  capture.waitFrame(200ms);
  EXPECT_FALSE(capture.grabFrame(frame, nullptr, 0, 0, false));
  // Nothing is drawn again here, so the empty turn must not lose the picture at the new size.
  ASSERT_TRUE(grab(capture, frame, false));
  EXPECT_EQ(frame.width, 800u);
  EXPECT_EQ(frame.height, 450u);
  expectBgraColour(frame, FixtureColour{10, 220, 30}, 799, 449);
}

TEST_F(Capture, HiddenWindowReportsMinimizedAndShowsAgain) {
  CaptureFixture fixture;
  const std::uint64_t window = fixture.start(FixtureColour{}, 0, 0, 320, 240);
  ASSERT_NE(window, 0u);
  WindowCapture capture;
  capture.start(window);
  CaptureFrame frame;
  ASSERT_TRUE(grab(capture, frame, false));

  fixture.hide();
  bool minimized = false;
  // Grabbed without waiting first: the hidden state is found by the grab itself, not through a
  // frame event.
  EXPECT_FALSE(capture.grabFrame(frame, &minimized, 0, 0, false));
  EXPECT_TRUE(minimized);
  WindowProbe probe;
  EXPECT_EQ(probe.state(window), WindowState::minimized);

  // Drawn while hidden, so the colour checked after show() proves a fresh picture and not the one
  // from before.
  fixture.repaint(FixtureColour{90, 90, 10});
  fixture.show();
  ASSERT_TRUE(grab(capture, frame, false, 0, 0, &minimized));
  // The flag was still true from the hidden grab, so a successful grab has to reset it.
  EXPECT_FALSE(minimized);
  EXPECT_EQ(probe.state(window), WindowState::shown);
  expectBgraColour(frame, FixtureColour{90, 90, 10}, 100, 100);

  fixture.stop();
  EXPECT_EQ(probe.state(window), WindowState::gone);
  EXPECT_FALSE(capture.grabFrame(frame, &minimized, 0, 0, false));
  // A window that is gone is kept apart from a hidden one: there is no picture, but it does not
  // count as minimized.
  EXPECT_FALSE(minimized);
}

TEST_F(Capture, StartRefusesMissingAndHiddenWindows) {
  WindowCapture capture;
  EXPECT_THROW(capture.start(0x7ffffff0), std::runtime_error);
  CaptureFixture fixture;
  const std::uint64_t window = fixture.start(FixtureColour{}, 0, 0, 320, 240);
  ASSERT_NE(window, 0u);
  fixture.hide();
  try {
    capture.start(window);
    // Reached only if start() did not throw; FAIL also leaves the test here.
    FAIL() << "a hidden window started";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Target game window has zero capture size (minimized or display sleeping)");
  }
  WindowProbe probe;
  // Window id 0 is answered as gone, so a caller can probe before it has a window.
  EXPECT_EQ(probe.state(0), WindowState::gone);
}

}  // namespace
}  // namespace zep
