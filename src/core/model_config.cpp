/*
 * Holds the built-in configuration text and reads it by the same route as a configuration file, so
 * a mistake in it shows up as an ordinary parse error.
 */
#include "core/model_config.hpp"

namespace tarnell::core {

// Members left out here, such as `statusUrl`, keep the defaults of Config. `gameExecutable` must
// stay, being required, and an unknown key inside `launchVerification` fails the whole text
// because that record is strict.
const std::string_view kDefaultConfigText = R"({
  "projectName": "Tarnell",
  "siteUrl": "https://tarnell.games/",
  "accountUrl": "https://account.tarnell.games/",
  "diagnosticsUrl": "",
  "standalone": false,
  "offlineLaunchEnabled": false,
  "launchVerification": {"enabled": true, "deferProtectedPackets": true},
  "supportUrl": "https://support.tarnell.games/",
  "streamUrl": "https://stream.tarnell.games/",
  "authenticatedDownloads": false,
  "releaseUrl": "https://tarnell.games/client/latest.json",
  "mirrors": [],
  "launcherUpdatesUrl": "",
  "patchPublicKey": "release-public.pem",
  "gameExecutable": "system-tarnell/L2.exe",
  "gameLanguageIds": {
    "en": 9,
    "uk": 12,
    "ru": 8
  },
  "gameLanguageArguments": ["/Multilang:{languageId}"],
  "links": {
    "discord": "https://discord.gg/tarnell",
    "telegram": "https://t.me/tarnellgames"
  },
  "personalRouting": true,
  "routingServer": 0
}
)";

Result<Config> parse_config_text(std::string_view bytes) { return json::parse<Config>(bytes); }

Result<Config> parse_default_config() { return parse_config_text(kDefaultConfigText); }

}  // namespace tarnell::core
