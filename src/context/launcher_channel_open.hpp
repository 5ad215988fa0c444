#pragma once
// The launcher-update channel handle of this run, made from the launcher context on first use
// and kept in the session services; whether this copy is installed.

#include <filesystem>
#include <memory>
#include <string_view>

#include "release/launcher_handover.hpp"
#include "release/launcher_update_channel.hpp"
#include "context/launcher_context.hpp"
#include "support/error.hpp"

namespace tarnell::context {

// The shared handle: the `launcher-updates` folder of the data folder (made when missing), this
// edition's platform, the launcher's own version, `launcherUpdatesUrl`, a shared HTTP client and
// the release key. Nothing (a null pointer) when `launcherUpdatesUrl` is empty; "Обновления
// требуют HTTPS" when it is not an https address. The first handle made is kept for the run.
Result<std::shared_ptr<release::LauncherUpdateChannel>> open_launcher_update_channel(const Host& host);

// An installed launcher has its installer's record for the uninstaller beside the program; a
// portable copy (an unpacked archive, or the system package's folder) has none.
inline constexpr std::string_view kUninstallerFile = release::kInstallRecordFile;
// True when kUninstallerFile in `folder` is a file.
bool has_uninstaller(const std::filesystem::path& folder);

}  // namespace tarnell::context
