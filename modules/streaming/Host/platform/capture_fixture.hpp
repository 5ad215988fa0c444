#pragma once
// A test window of one colour on its own thread and display connection: the capture self-test's
// fixture, and the window that the capture and video tests draw, cover, resize, hide and close.

#include <cstdint>
#include <memory>
#include <string>

namespace zep::platform {

struct FixtureColour {
  std::uint8_t red = 30;
  std::uint8_t green = 100;
  std::uint8_t blue = 210;
};

class CaptureFixture {
 public:
  CaptureFixture();
  ~CaptureFixture();
  CaptureFixture(const CaptureFixture&) = delete;
  CaptureFixture& operator=(const CaptureFixture&) = delete;

  // Shows an undecorated window that takes no focus, at x, y with the given size, named
  // "Zep capture test" with the class "Zep.Stream.CaptureFixture"; the thread repaints it on
  // every exposure and pumps its events every 10 ms. Returns the window, or 0 without a display.
  std::uint64_t start(FixtureColour colour, int x = 0, int y = 0, int width = 640, int height = 360);
  // Requests handled by the fixture's thread; each returns once the server has them.
  void repaint(FixtureColour colour);
  // Fills the window with new noise (a picture that changes every frame).
  void paintNoise(std::uint32_t seed);
  void resize(int width, int height);
  void hide();
  void show();
  // Destroys the window and ends the thread.
  void stop();
  std::uint64_t window() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zep::platform
