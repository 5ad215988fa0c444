#pragma once
// Whether a window is the one the player is using: the window manager's active window, or
// without a window manager the window with the keyboard focus (or one inside it).

#include <cstdint>
#include <memory>

namespace zep {

class ForegroundProbe {
 public:
  ForegroundProbe();
  ~ForegroundProbe();
  ForegroundProbe(const ForegroundProbe&) = delete;
  ForegroundProbe& operator=(const ForegroundProbe&) = delete;

  // False for window 0 and without a display.
  bool isForeground(std::uint64_t window);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace zep
