#pragma once
// The state snapshot: the page's whole view of the launcher (client, channel, accounts, settings,
// capabilities), sent as the message `state` after every change of the running state. It is
// rebuilt from scratch every time; the page replaces its previous one with it.
//
// The build has two halves: gathering the facts (under the state mutex, from the running state,
// the configuration and a few live checks) and turning them into the message data (a pure
// function of the facts).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_character.hpp"
#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/error.hpp"

namespace tarnell::session {

// Everything the snapshot reports, gathered while the state mutex is held.
struct SnapshotFacts {
  bool demo = false;
  bool pts_available = false;
  bool window_maximized = false;
  // The running state's settings, `startWithWindows` already replaced by the registered entry
  // outside demonstration mode.
  core::Settings settings;
  bool verified = false;
  bool busy = false;
  bool running = false;
  bool paused = false;
  std::vector<std::string> running_games;  // keys of the running-games map, as they stand
  std::string mode = "live";               // the client channel, "live" or "pts"
  std::optional<std::string> client_version;
  nlohmann::json release_facts;  // null when the state holds none
  nlohmann::json profile;        // the master-account profile; null when signed out
  std::vector<std::string> game_accounts;
  nlohmann::json delegated_accounts;
  std::vector<std::string> game_languages;  // codes of the game-language table
  std::optional<account::LastCharacter> last_character;
  bool game_found = false;
  bool existing_client = false;
};

// Whether a client is present, without the disk when the state knows the client version.
struct ClientPresence {
  bool game_found = false;
  bool existing_client = false;
};
// A known client version counts as present. Otherwise `gameFound` is whether the game folder
// joined with the executable path is a plain file (links and every error count as absent), and
// `existingClient` is that or the client-folder detection of the folder. Takes no lock.
ClientPresence client_presence(const std::optional<std::string>& client_version, const std::string& game_folder,
                               std::string_view game_executable);

// Channel access from the master-account profile.
struct ChannelAccess {
  bool pts_mode = false;           // `modes.pts`
  bool pts_access_denied = false;  // `ptsAccessDenied`
  std::string client_access;       // "public", "login", "allowed" or "denied"
};
ChannelAccess channel_access(const nlohmann::json& profile, std::string_view mode, bool pts_available, bool demo,
                             bool authenticated_downloads);

// {site, account, support, discord, telegram}.
nlohmann::json snapshot_links(const core::Config& config);

// The account-site condition that the snapshot reports as `personalRouting` and the tray reads.
bool personal_routing_enabled(const core::Config& config);

// The running-games keys that are logins (not empty, not beginning with "#"), in byte order.
std::vector<std::string> running_logins(const std::vector<std::string>& running_games);

// The 39 members of the `state` message data.
nlohmann::json state_snapshot_json(const SnapshotFacts& facts, const core::Config& config);

// ---- Sending ---------------------------------------------------------------------------------

// Gathers the facts under the state lock (settings copy, registered autostart entry for
// `program` outside demonstration mode, client presence) and releases it. An empty `program` (its
// path unknown) is never registered. Never waits for the main thread.
SnapshotFacts gather_snapshot_facts(const Host& host, bool window_maximized, const std::filesystem::path& program);

// Builds and sends the `state` message through `desk`. Order: the desk's window question (before
// any lock), the facts under the state lock for the running program, the lock released, the tray
// refreshed through the session hooks, the `launcherUpdate` status (outside demonstration mode;
// its error is dropped), then `state`. Concurrent calls send in the order in which they gathered.
// Must not be called with the state lock held. Reports nothing.
void emit_state_snapshot(const Host& host, const platform::App& app, const DeskParts& desk);

}  // namespace tarnell::session
