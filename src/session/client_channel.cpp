/*
 * Assembles what a client download needs from the host's configuration and current state. Settings
 * are copied out first, then come the sources, the HTTP client and, for authenticated downloads, a
 * permit source made with the session token. The first failing step ends the call with its error.
 */
#include "session/client_channel.hpp"

#include <vector>

#include "core/net.hpp"
#include "release/release_pointer.hpp"
#include "release/release_publication.hpp"
#include "session/live_gate.hpp"
#include "support/secret.hpp"

namespace tarnell::session {

Result<ClientChannel> resolve_client_channel(const Host& host, std::optional<std::string_view> session) {
  const core::Config& config = host.config;
  ClientChannel channel;
  std::uint32_t speed = 0;
  host.state->with([&](const LauncherState& state) {
    channel.game_language = core::effective_game_language(state.settings);
    channel.name = state.channel;
    speed = state.settings.speedLimit;
  });

  // An empty address is no source: with none at all the release check says so.
  std::vector<std::string> sources;
  if (!config.releaseUrl.empty()) sources.push_back(config.releaseUrl);
  for (const auto& mirror : config.mirrors)
    if (!mirror.empty()) sources.push_back(mirror);

  auto api = core::build_http_client();
  if (!api) return fail(std::move(api).error());

  if (config.authenticatedDownloads) {
    std::string token;
    if (session) {
      token = std::string(*session);
    } else {
      token = TARNELL_TRY(current_session(*host.services));
    }
    // Declared after `token`, so it is destroyed first and wipes the text on every return below,
    // failed steps included.
    struct Wipe {
      std::string& text;
      ~Wipe() { wipe_secret(text); }
    } wipe{token};
    if (channel.name != "live" && channel.name != "pts") return fail(std::string(kBadClientChannel));
    auto folders = TARNELL_TRY(release::next_client_release_base(sources));
    auto site = TARNELL_TRY(core::make_account_api_client(config.accountUrl));
    channel.access = TARNELL_TRY(account::DownloadAccess::create(std::move(site), token, channel.name, folders));
    // Has to be set before `api` is moved into the channel below.
    api->permit_source = channel.access;
  }

  channel.release.fetch = std::move(*api);
  channel.release.sources = std::move(sources);
  channel.release.release_key = host.release_key;
  channel.release.state_folder = host.data_folder / release::kPublicationStateFolder;
  // Either setting is enough; with both off the folder stays as constructed. Any name other than
  // "pts" gets the live folder.
  if (config.offlineLaunchEnabled || config.cacheReleaseManifest)
    channel.release.manifest_cache_folder =
        host.data_folder /
        (channel.name == "pts" ? release::kTestManifestCacheFolder : release::kLiveManifestCacheFolder);
  channel.data_folder = host.data_folder;
  // Widened before the multiplication, so the product is not limited to 32 bits; a speed of 0
  // stays 0.
  channel.speed_limit = static_cast<std::uint64_t>(speed) * kSpeedLimitUnit;
  channel.parallelism = kDownloadParallelism;
  return channel;
}

}  // namespace tarnell::session
