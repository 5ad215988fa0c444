#pragma once
// What the launcher asks the system about the Wine runtime it starts: the servers that serve a
// prefix, and whether a locale is installed.

#include <filesystem>
#include <string>
#include <vector>

#include "support/error.hpp"

namespace tarnell::platform {

// The program files of this user's processes that serve the Wine prefix `prefix`; empty when
// none does or the prefix does not exist. A Wine server works in the folder
// server-<device>-<inode> of its prefix below /tmp/.wine-<user>, or, in Debian's build, below the
// folder of the temporary folder (TMPDIR, else /tmp) that the prefix's file "wineserver" names.
Result<std::vector<std::filesystem::path>> wine_servers_of(const std::filesystem::path& prefix);

// Whether the C library has the locale `name` for the character type (as setlocale would take it).
bool locale_exists(const std::string& name);

}  // namespace tarnell::platform
