#pragma once
// The game's window on the display as the coordinator loop and the bridge watchdog see it: which
// process owns it, and its title.

#include <cstdint>
#include <optional>
#include <string>

namespace zep::platform {

// The process id that the X server records for the client that made the window (X-Resource),
// else the window's _NET_WM_PID; nothing when the window is gone, the display is unreachable or
// neither names a process.
std::optional<std::uint32_t> window_owner(std::uint64_t window);

// The window's title as UTF-8 (_NET_WM_NAME, else WM_NAME read as Latin-1); nothing when the
// window is gone or has neither.
std::optional<std::string> window_title(std::uint64_t window);

}  // namespace zep::platform
