#pragma once
// The client channel of the current mode (live or pts): where client releases come from, which
// key signs them, where the accepted publication and the cached manifest are kept, how fast and
// how many blocks at once to download, the game language, and on the closed channel the
// download-permit access that every request to the release sources carries.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/download_access.hpp"
#include "release/release_check.hpp"
#include "session/context.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kBadClientChannel = "Некорректный канал клиента";
inline constexpr std::uint32_t kDownloadParallelism = 6;
inline constexpr std::uint64_t kSpeedLimitUnit = 1'048'576;  // the setting counts MiB per second

struct ClientChannel {
  // What the release check reads: the HTTP client (with the permit source on the closed
  // channel), the sources (`releaseUrl`, then the mirrors), the release key, the trust folder
  // and the manifest cache folder (only with offlineLaunchEnabled or cacheReleaseManifest).
  release::ReleaseChannel release;
  std::filesystem::path data_folder;
  std::string name;               // the channel name of the running state ("live" or "pts")
  std::uint64_t speed_limit = 0;  // bytes per second; 0 is no limit
  std::uint32_t parallelism = kDownloadParallelism;
  std::string game_language;                        // the effective game language code
  std::shared_ptr<account::DownloadAccess> access;  // the closed channel only
};

// Builds the channel from the context and the running state. With `authenticatedDownloads` the
// session is `session`, else the signed-in one (LoginRequired without it); the channel name must
// be "live" or "pts" ("Некорректный канал клиента"); the sources become their folder addresses
// for the permit scope; the account site must be HTTPS without a query. Errors of the HTTP
// client and of those checks are returned unchanged.
Result<ClientChannel> resolve_client_channel(const Host& host, std::optional<std::string_view> session = std::nullopt);

}  // namespace tarnell::session
