/*
 * Builds the update channel from the host's settings on the first call and hands the same pointer
 * to later callers; a separate probe looks for the installer's record on disk.
 */
#include "context/launcher_channel_open.hpp"

#include <sys/stat.h>

#include "core/net.hpp"
#include "core/version.hpp"

namespace tarnell::context {

Result<std::shared_ptr<release::LauncherUpdateChannel>> open_launcher_update_channel(const Host& host) {
  if (host.config.launcherUpdatesUrl.empty()) return std::shared_ptr<release::LauncherUpdateChannel>{};
  return host.services->launcher_update_channel_slot.with(
      [&](std::shared_ptr<release::LauncherUpdateChannel>& slot)
          -> Result<std::shared_ptr<release::LauncherUpdateChannel>> {
        if (slot) return slot;
        release::LauncherChannelSettings settings;
        settings.folder = host.data_folder / release::kLauncherUpdatesFolder;
        settings.address = host.config.launcherUpdatesUrl;
        settings.running_version = std::string(core::kLauncherVersion);
        settings.release_key = host.release_key;
        settings.http = TARNELL_TRY(core::build_http_client());
        // The slot is filled only after the client and the channel were both made, so a failed
        // attempt leaves it empty and the next call tries again.
        slot = TARNELL_TRY(release::make_launcher_update_channel(std::move(settings)));
        return slot;
      });
}

bool has_uninstaller(const std::filesystem::path& folder) {
  struct stat st {};
  auto file = folder / kUninstallerFile;
  // stat follows links, so a link to a regular file counts; a folder or a missing entry does not.
  return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace tarnell::context
