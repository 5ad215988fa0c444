#pragma once
// The launcher configuration: the fixed facts of one deployment (service addresses, release
// sources, the game executable and its language arguments, launch verification, links, routing,
// error reports, streaming, pre-installed bundles). Read once at start from exactly one text (a
// configuration file or the built-in default text) and never changed during the run.
//
// Member names are the JSON keys; the declaration order is the order of the array form.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::core {

// The integrity set handed to the game's own check.
struct ZepIntegrity {
  std::vector<std::string> bootstraps;  // SHA-256 of the game's loaders, 64 lowercase hex each
  std::vector<std::string> files;       // exact relative paths the game-side check covers

  bool operator==(const ZepIntegrity&) const = default;
};

// Which client paths the launch checks look at. Strict: a member it does not define is an error.
// Absent: everything off and empty.
struct LaunchVerification {
  bool enabled = false;
  std::vector<std::string> deferredAssetRoots;
  std::vector<std::string> requiredPaths;
  bool deferProtectedPackets = false;
  ZepIntegrity zepIntegrity;

  bool operator==(const LaunchVerification&) const = default;
};

struct Config {
  std::string siteUrl;
  std::string accountUrl;
  bool standalone = false;
  bool offlineLaunchEnabled = false;
  LaunchVerification launchVerification;
  std::string supportUrl;
  std::string gameExecutable;  // required
  json::Value links;           // any JSON; only an object's string members are used
  std::string releaseUrl;
  bool authenticatedDownloads = false;
  std::string patchPublicKey = "release-public.pem";
  std::vector<std::string> mirrors;
  std::string launcherUpdatesUrl;
  std::string statusUrl;
  bool personalRouting = false;
  std::uint16_t routingServer = 0;
  std::map<std::string, std::uint8_t> gameLanguageIds;  // a code given twice keeps the later id
  std::vector<std::string> gameLanguageArguments;
  std::string streamUrl;
  bool testDiagnostics = false;
  std::string diagnosticsUrl;
  bool cacheReleaseManifest = false;
  std::string streamHostExecutable = "Stream/zep-stream-host.exe";
  std::string wineExecutable;
  std::string runtimeManifest;
  std::string installedManifest;

  bool operator==(const Config&) const = default;
};

// The configuration used when no configuration file exists.
extern const std::string_view kDefaultConfigText;

// Reads the bytes of a configuration file: a JSON object (or array in member order); unknown
// keys are ignored, `gameExecutable` is required. Errors are the JSON reader's, with position.
Result<Config> parse_config_text(std::string_view bytes);
// Reads the built-in default text the same way.
Result<Config> parse_default_config();

}  // namespace tarnell::core

template <>
struct tarnell::json::Record<tarnell::core::ZepIntegrity> {
  using T = tarnell::core::ZepIntegrity;
  static constexpr std::string_view name = "ZepIntegrity";
  static constexpr bool strict = true;
  static constexpr auto members = std::tuple{member("bootstraps", &T::bootstraps), member("files", &T::files)};
};

template <>
struct tarnell::json::Record<tarnell::core::LaunchVerification> {
  using T = tarnell::core::LaunchVerification;
  static constexpr std::string_view name = "LaunchVerification";
  static constexpr bool strict = true;
  static constexpr auto members = std::tuple{
      member("enabled", &T::enabled),
      member("deferredAssetRoots", &T::deferredAssetRoots),
      member("requiredPaths", &T::requiredPaths),
      member("deferProtectedPackets", &T::deferProtectedPackets),
      member("zepIntegrity", &T::zepIntegrity),
  };
};

template <>
struct tarnell::json::Record<tarnell::core::Config> {
  using T = tarnell::core::Config;
  static constexpr std::string_view name = "Config";
  static constexpr auto members = std::tuple{
      member("siteUrl", &T::siteUrl),
      member("accountUrl", &T::accountUrl),
      member("standalone", &T::standalone),
      member("offlineLaunchEnabled", &T::offlineLaunchEnabled),
      member("launchVerification", &T::launchVerification),
      member("supportUrl", &T::supportUrl),
      required("gameExecutable", &T::gameExecutable),
      member("links", &T::links),
      member("releaseUrl", &T::releaseUrl),
      member("authenticatedDownloads", &T::authenticatedDownloads),
      member("patchPublicKey", &T::patchPublicKey),
      member("mirrors", &T::mirrors),
      member("launcherUpdatesUrl", &T::launcherUpdatesUrl),
      member("statusUrl", &T::statusUrl),
      member("personalRouting", &T::personalRouting),
      member("routingServer", &T::routingServer),
      member("gameLanguageIds", &T::gameLanguageIds),
      member("gameLanguageArguments", &T::gameLanguageArguments),
      member("streamUrl", &T::streamUrl),
      member("testDiagnostics", &T::testDiagnostics),
      member("diagnosticsUrl", &T::diagnosticsUrl),
      member("cacheReleaseManifest", &T::cacheReleaseManifest),
      member("streamHostExecutable", &T::streamHostExecutable),
      member("wineExecutable", &T::wineExecutable),
      member("runtimeManifest", &T::runtimeManifest),
      member("installedManifest", &T::installedManifest),
  };
};
