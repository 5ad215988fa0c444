#pragma once
// The launcher's one version: package information, user agent, installation info and every
// comparison with the launcher's own version read it from here.

#include <array>
#include <string_view>

namespace tarnell::core {

// The project's version, or the build's TARNELL_VERSION (set by the package script for test
// packages): three dotted numbers. Defined in version.cpp alone, so that a build with another
// version compiles one file again.
extern const std::string_view kLauncherVersion;
// kLauncherVersion's three numbers.
extern const std::array<unsigned, 3> kLauncherVersionParts;
// The user agent of every request: "Tarnell-Launcher-Native/" and kLauncherVersion.
extern const std::string_view kUserAgent;

}  // namespace tarnell::core
