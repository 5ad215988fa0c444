#pragma once
// The launcher-update channel handle of this run, made from the launcher context on first use
// and kept in the session runtime; whether this copy is installed; one update step in the
// background.

#include <filesystem>
#include <memory>
#include <string_view>

#include "platform/shell.hpp"
#include "release/launcher_handover.hpp"
#include "release/launcher_update_channel.hpp"
#include "session/model_host.hpp"
#include "support/error.hpp"

namespace tarnell::session {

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

// Runs one launcher update step (the session hooks' run_launcher_update_step) on `executor` in the
// background; its error reaches the page as a notice.
void spawn_launcher_update_step(const asio::any_io_executor& executor, platform::App app, const Host& host);

}  // namespace tarnell::session
