#pragma once
// Looks at and acts on the windows of other programs on the test's virtual X server, the way a
// window manager or the user would: find a top-level window by title, ask whether it is shown,
// resize it, ask it to close, mark it maximized, and take a picture of it.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tarnell::test {

struct X11Window {
  unsigned long id = 0;
  bool mapped = false;
  int x = 0, y = 0, width = 0, height = 0;
};

// A window's pixels, row by row, each 0xRRGGBB.
struct X11Picture {
  int width = 0, height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const { return pixels[std::size_t(y) * std::size_t(width) + std::size_t(x)]; }
};

// Polls `condition` every 20 ms until it holds or `wait` has passed.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds wait);

class X11Probe {
 public:
  // Opens $DISPLAY; `ok()` is false when that failed.
  X11Probe();
  ~X11Probe();
  X11Probe(const X11Probe&) = delete;
  X11Probe& operator=(const X11Probe&) = delete;
  bool ok() const { return display_ != nullptr; }

  // The top-level window whose name is `title` (the mapped one first), if any.
  std::optional<X11Window> find(const std::string& title) const;
  // Waits on the server's reports of top-level windows being made, shown and hidden until the
  // window named `title` is there with the given mapped state; none when `deadline` passes first.
  std::optional<X11Window> wait_for(const std::string& title, bool mapped,
                                    std::chrono::steady_clock::time_point deadline) const;
  void resize(unsigned long window, int width, int height) const;
  // What a window manager sends when the user clicks the close button.
  void request_close(unsigned long window) const;
  // Announces a window manager that supports the maximized state, so that toolkits read the
  // state from the window's properties. Call before the program under test starts.
  void announce_window_manager() const;
  // Marks the window maximized (or not) and gives it `width` x `height`, as a window manager
  // does.
  void set_maximized(unsigned long window, bool maximized, int width, int height) const;
  // Names the window the active one on the root (_NET_ACTIVE_WINDOW), as a window manager does
  // when the user switches to it; 0 removes the name.
  void set_active_window(unsigned long window) const;
  // The sizes of the icon images the window offers the window manager (_NET_WM_ICON), in order.
  std::vector<std::pair<int, int>> icon_sizes(unsigned long window) const;
  // Whether a window manager runs (it names its check window on the root).
  bool window_manager_present() const;
  // The client window named `title` anywhere below the root (a window manager puts it inside a
  // frame), the viewable one first, with its place in root coordinates; `mapped` is whether it
  // is viewable.
  std::optional<X11Window> find_client(const std::string& title) const;
  // The atoms of the window's _NET_WM_STATE, by name ("_NET_WM_STATE_MAXIMIZED_VERT", ...).
  std::vector<std::string> net_wm_state(unsigned long window) const;
  // Whether the window manager shows the window as iconified (WM_STATE is IconicState).
  bool iconic(unsigned long window) const;
  // The user's pointer, through the server's test extension: move to a root position, press or
  // release the primary button.
  void pointer_move(int x, int y) const;
  void pointer_button(bool press) const;
  // Whether a tooltip window is shown (a top-level of the type _NET_WM_WINDOW_TYPE_TOOLTIP).
  bool tooltip_shown() const;
  // What the shown window looks like now; none when it is not viewable.
  std::optional<X11Picture> picture(unsigned long window) const;
  // Writes the window's pixels as PNG; returns the number of distinct colours seen (0 on failure).
  std::size_t screenshot(unsigned long window, const std::filesystem::path& png) const;

 private:
  void* display_ = nullptr;
};

}  // namespace tarnell::test
