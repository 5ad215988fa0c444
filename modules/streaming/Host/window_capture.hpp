#pragma once
// Capture of the game's window, one picture at a time: the window's own contents even while it
// is covered, new pictures only after the window drew, the picture scaled to the session's
// maximum size and converted to NV12 on the accelerated path, or handed on as BGRA.

#include <chrono>
#include <cstdint>
#include <memory>

#include "capture_frame.hpp"

namespace zep {

// Output size of a crop under the session's maximum: unchanged unless both maxima are at least
// 64 and the crop exceeds one; then scaled to fit, each side truncated, even and at least 16.
struct PictureSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const PictureSize&) const = default;
};
PictureSize fitToMaximum(PictureSize crop, std::uint32_t maxWidth, std::uint32_t maxHeight);
// The client size rounded down to even and limited to 3840 x 2160; nothing when a side is 15
// pixels or less.
bool cropOfClient(PictureSize client, PictureSize& crop);

enum class WindowState { gone, minimized, shown };

// Looks at a window from its own display connection (the video thread's view while it has no
// capture).
class WindowProbe {
 public:
  WindowProbe();
  ~WindowProbe();
  WindowProbe(const WindowProbe&) = delete;
  WindowProbe& operator=(const WindowProbe&) = delete;
  WindowState state(std::uint64_t window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class WindowCapture {
 public:
  WindowCapture();
  ~WindowCapture();
  WindowCapture(const WindowCapture&) = delete;
  WindowCapture& operator=(const WindowCapture&) = delete;

  // Sets up the capture of `window`; throws when the display or its extensions are missing,
  // and "Target game window has zero capture size (minimized or display sleeping)" when the
  // window does not show within a second.
  void start(std::uint64_t window);
  // True when `frame` holds a new picture. `minimized` (optional) is set when the window is not
  // shown. A size change makes one call return false; the next picture has the new size.
  bool grabFrame(CaptureFrame& frame, bool* minimized, std::uint32_t maxWidth, std::uint32_t maxHeight,
                 bool preferAccelerated);
  // Waits up to `timeout` for the window to draw; false without a new drawing. Has no effect
  // before start.
  bool waitFrame(std::chrono::milliseconds timeout);
  bool hasFrameEvent() const;
  // Whether the accelerated conversion is still in use for this capture.
  bool acceleratedAvailable() const;
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zep
