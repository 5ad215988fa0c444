#pragma once
// The desktop's top-level windows with the process that owns each, and the two facts about a
// process that the search for game windows reads from the system: its program and its parent.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tarnell::platform {

struct DesktopWindow {
  // The owning process: the X server's own record of the window's client (X-Resource) where the
  // server has the extension, else the window's _NET_WM_PID; 0 when neither tells.
  std::uint32_t pid = 0;
  std::string class_name;     // WM_CLASS, class part
  std::string instance_name;  // WM_CLASS, instance part
  std::string title;          // _NET_WM_NAME, else WM_NAME; empty when the window has none
  bool owned = false;         // WM_TRANSIENT_FOR names another window
  bool viewable = false;      // mapped, its parents too
};

// The top-level windows of the display named by DISPLAY, in stacking order from the bottom (the
// window manager's client list where it keeps one). Empty without a display; never fails.
std::vector<DesktopWindow> list_desktop_windows();

// The program a process runs (/proc/<pid>/exe); none when it cannot be read.
std::optional<std::filesystem::path> process_image_path(std::uint32_t pid);

// The first word of a process's command line (/proc/<pid>/cmdline); none when it cannot be read.
// A program run by Wine shows there the Windows program's path as it was given to Wine.
std::optional<std::string> process_first_argument(std::uint32_t pid);

// The parent of a process; 0 when it cannot be read.
std::uint32_t parent_process_id(std::uint32_t pid);

}  // namespace tarnell::platform
