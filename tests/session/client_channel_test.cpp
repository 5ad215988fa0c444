// The client channel of the current mode, built from the launcher context and the running state.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "session/client_channel.hpp"
#include "session/context.hpp"

namespace tarnell::session {
namespace {

// Round brackets matter here: they ask for 64 copies of 'b', while braces would build a
// two-character string from the values 64 and 'b'.
const std::string kSession(64, 'b');

// Builds a host with nobody signed in, since its services are new. Interface language "ru" with
// game language "auto" lets a test see which language the game gets.
Host make_host(core::Config config, std::string channel = "live", std::uint32_t speed = 0) {
  Host host;
  host.data_folder = "/data/Tarnell";
  host.launcher_folder = "/opt/tarnell";
  host.config = std::move(config);
  host.release_key = "PEM";
  LauncherState state;
  state.channel = std::move(channel);
  state.settings.speedLimit = speed;
  state.settings.language = "ru";
  state.settings.gameLanguage = "auto";
  // The state is moved into the lock, so its fields have to be filled in before this line.
  host.state = std::make_shared<StateLock>(std::move(state));
  host.services = std::make_shared<SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  return host;
}

// One release address and one mirror, which become two sources in that order.
core::Config open_config() {
  core::Config config;
  config.gameExecutable = "system/L2.exe";
  config.releaseUrl = "https://cdn.example/live/client/latest.json";
  config.mirrors = {"https://mirror.example/c/latest.json"};
  return config;
}

// Differs from the open configuration in two fields, so a closed-channel test that spoils one more
// value fails for that value alone.
core::Config closed_config() {
  core::Config config = open_config();
  config.authenticatedDownloads = true;
  config.accountUrl = "https://account.example/ma/";
  return config;
}

TEST(ClientChannel, OpenChannelFromTheContextAndTheRunningSettings) {
  for (std::uint32_t speed : {0u, 5u}) {
    auto channel = resolve_client_channel(make_host(open_config(), "live", speed));
    ASSERT_TRUE(channel) << channel.error().full_text();
    // The setting counts units of 1,048,576 bytes: 5 becomes 5,242,880, and 0 stays 0.
    EXPECT_EQ(channel->speed_limit, speed * 1'048'576ull);
  }
  auto channel = resolve_client_channel(make_host(open_config()));
  ASSERT_TRUE(channel);
  EXPECT_EQ(channel->release.sources, (std::vector<std::string>{"https://cdn.example/live/client/latest.json",
                                                                "https://mirror.example/c/latest.json"}));
  EXPECT_EQ(channel->release.release_key, "PEM");
  EXPECT_EQ(channel->release.state_folder, "/data/Tarnell/client-release-trust");
  EXPECT_FALSE(channel->release.manifest_cache_folder) << "neither offline start nor manifest caching";
  EXPECT_EQ(channel->game_language, "ru") << "auto follows the interface language";
  EXPECT_EQ(channel->parallelism, 6u);
  EXPECT_EQ(channel->data_folder, "/data/Tarnell");
  // An open channel carries neither an access object nor a permit source. The closed-channel test
  // checks the opposite for both.
  EXPECT_FALSE(channel->access);
  EXPECT_FALSE(channel->release.fetch.permit_source);
  // No session is needed and the channel name is not looked at on an open channel.
  EXPECT_TRUE(resolve_client_channel(make_host(open_config(), "beta")));
}

// Either flag is enough to get a cache folder, and with both off there is none. The name "pts"
// adds a suffix, while "live" and the unknown "other" share the plain folder.
TEST(ClientChannel, ManifestCacheFolderPerChannelName) {
  const struct {
    bool offline, cache;
    const char* name;
    const char* folder;  // nullptr: none
  } rows[] = {
      {true, false, "live", "/data/Tarnell/manifest-cache"},
      {false, true, "pts", "/data/Tarnell/manifest-cache-pts"},
      {true, true, "other", "/data/Tarnell/manifest-cache"},
      {false, false, "pts", nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    core::Config config = open_config();
    config.offlineLaunchEnabled = row.offline;
    config.cacheReleaseManifest = row.cache;
    auto channel = resolve_client_channel(make_host(config, row.name));
    ASSERT_TRUE(channel);
    // The folder is optional, so the row without one checks for absence and not for an empty path.
    if (row.folder)
      EXPECT_EQ(channel->release.manifest_cache_folder, std::filesystem::path(row.folder));
    else
      EXPECT_FALSE(channel->release.manifest_cache_folder);
  }
}

TEST(ClientChannel, ClosedChannelNeedsASessionAndAKnownChannelName) {
  // No session given and nobody signed in.
  auto nobody = resolve_client_channel(make_host(closed_config()));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(launcher_error_code(nobody.error()), LauncherErrorCode::LoginRequired);

  // The signed-in session serves when none is given.
  Host signed_in = make_host(closed_config(), "pts");
  // The session goes into the shared slot and not into the second argument, which proves the
  // fallback. Copies of the host share the same services, so the slot's content travels with them.
  signed_in.services->session_slot.set(kSession);
  auto channel = resolve_client_channel(signed_in);
  ASSERT_TRUE(channel) << channel.error().full_text();
  ASSERT_TRUE(channel->access);
  EXPECT_EQ(channel->access->channel(), "pts");
  ASSERT_EQ(channel->access->sources().size(), 2u);
  // The last path segment is cut and the slash kept: ".../live/client/latest.json" becomes
  // ".../live/client/". The mirror is treated the same way.
  EXPECT_EQ(channel->access->sources()[0].href(), "https://cdn.example/live/client/");
  EXPECT_EQ(channel->access->sources()[1].href(), "https://mirror.example/c/");
  EXPECT_EQ(channel->release.fetch.permit_source, channel->access) << "every fetch of the channel carries a permit";

  // The session check comes before the channel name.
  auto beta = resolve_client_channel(make_host(closed_config(), "beta"));
  // The same host is resolved twice, first without and then with a session. Only the second call
  // gets as far as the bad name, which fixes the order of the two checks.
  ASSERT_FALSE(beta);
  EXPECT_EQ(launcher_error_code(beta.error()), LauncherErrorCode::LoginRequired);
  auto named = resolve_client_channel(make_host(closed_config(), "beta"), kSession);
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().message, "Некорректный канал клиента");

  // A source that is not a latest.json, and an account site with a query.
  core::Config bad_source = closed_config();
  // The path still ends in latest.json, but the query after it is enough to refuse the source. The
  // first source stays valid, so one bad mirror fails the whole channel.
  bad_source.mirrors = {"https://mirror.example/c/latest.json?x=1"};
  auto source = resolve_client_channel(make_host(bad_source), kSession);
  ASSERT_FALSE(source);
  EXPECT_EQ(source.error().message, "Некорректный закрытый канал клиента");
  core::Config bad_site = closed_config();
  // The sources are valid here, so the error can come only from the query in the account address.
  bad_site.accountUrl = "https://account.example/ma/?a=1";
  auto site = resolve_client_channel(make_host(bad_site), kSession);
  ASSERT_FALSE(site);
  EXPECT_EQ(site.error().message, "Для МА требуется HTTPS без параметров");
}

}  // namespace
}  // namespace tarnell::session
