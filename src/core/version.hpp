#pragma once
#include <string_view>

namespace tarnell::core {

// The launcher's one version: package information, user agent, installation info and every
// comparison with the launcher's own version read it from here.
inline constexpr std::string_view kLauncherVersion = "2.1.21";

}  // namespace tarnell::core
