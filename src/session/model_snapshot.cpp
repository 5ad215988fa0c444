/*
 * Turns the launcher's state into the page's "state" message in two steps: the facts are copied
 * under the state lock, then the JSON is built from the copy alone. Client presence, channel
 * access and links are worked out by separate functions from their arguments. Emitting also
 * refreshes the tray and the update status, one whole emission at a time. It must not be called
 * with the state lock held, since the window question it starts with is answered on a thread whose
 * handlers take that lock.
 */
#include "session/model_snapshot.hpp"

#include <algorithm>
#include <mutex>

#include "client/installation_detect.hpp"
#include "core/messages.hpp"
#include "core/version.hpp"
#include "core/paths.hpp"
#include "platform/files.hpp"
#include "session/autostart_entry.hpp"
#include "session/live_gate.hpp"
#include "session/context.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::session {

using namespace core;

namespace {

using nlohmann::json;

// Members are copied by hand, so a new setting reaches the page only once it is added here.
json settings_json(const Settings& s) {
  json out = json::object();
  out["language"] = s.language;
  out["theme"] = s.theme;
  out["windowWidth"] = s.windowWidth;
  out["windowHeight"] = s.windowHeight;
  out["windowMaximized"] = s.windowMaximized;
  out["gameFolder"] = s.gameFolder;
  out["gameLanguage"] = s.gameLanguage;
  out["gameAccount"] = s.gameAccount;
  out["afterLaunch"] = s.afterLaunch;
  out["autoUpdate"] = s.autoUpdate;
  out["autoErrorReports"] = s.autoErrorReports;
  out["speedLimit"] = s.speedLimit;
  out["closeToTray"] = s.closeToTray;
  out["startWithWindows"] = s.startWithWindows;
  out["setupDismissed"] = s.setupDismissed;
  return out;
}

json last_character_json(const account::LastCharacter& c) {
  json out = json::object();
  out["login"] = c.login;
  out["name"] = c.name;
  out["level"] = c.level;
  // Starts as an object so that a character without class names gives {} and not null.
  json classes = json::object();
  for (const auto& [language, name] : c.classNames) classes[language] = name;
  out["classNames"] = std::move(classes);
  out["portrait"] = c.portrait ? json(*c.portrait) : json(nullptr);
  out["portraitCrop"] = c.portraitCrop ? json(*c.portraitCrop) : json(nullptr);
  return out;
}

// Standalone mode switches the account site off even when its URL is set.
bool account_site_configured(const Config& config) { return !config.standalone && !config.accountUrl.empty(); }

bool non_empty_string_member(const json& object, std::string_view name) {
  if (!object.is_object()) return false;
  auto it = object.find(name);
  // The type is tested before get_ref, which throws on a value that is not a string.
  return it != object.end() && it->is_string() && !it->get_ref<const std::string&>().empty();
}

}  // namespace

// A known client version settles both answers without touching the disk. Otherwise game_found
// implies existing_client, but not the reverse: a folder can be recognised as a client while its
// executable is absent.
ClientPresence client_presence(const std::optional<std::string>& client_version, const std::string& game_folder,
                               std::string_view game_executable) {
  if (client_version) return {true, true};
  ClientPresence presence;
  if (!game_folder.empty()) {
    auto executable = safe_join(game_folder, game_executable);
    if (executable) {
      auto info = platform::stat_entry(*executable);
      // A failed look and a missing entry both count as not found, and so does a directory of that
      // name.
      presence.game_found = info && *info && (*info)->type == platform::FileType::regular;
    }
  }
  presence.existing_client =
      presence.game_found || client::detect_client_folder(std::filesystem::path(game_folder), game_executable);
  return presence;
}

// Only an explicit false refuses; a missing or non-boolean flag does not. With pts available and
// "pts": false in client_access, pts_access_denied is true and pts_mode is false, except in demo
// mode, which turns pts_mode on regardless.
ChannelAccess channel_access(const json& profile, std::string_view mode, bool pts_available, bool demo,
                             bool authenticated_downloads) {
  ChannelAccess access;
  const json client = core::any_member(profile, "client_access");
  const json pts_flag = core::any_member(client, "pts");
  bool pts_refused = pts_flag.is_boolean() && !pts_flag.get<bool>();
  access.pts_access_denied = pts_available && pts_refused;
  access.pts_mode = demo || (pts_available && !pts_refused);

  if (!authenticated_downloads) {
    access.client_access = "public";
  } else if (core::any_member(profile, "id").is_null()) {
    // Not an object, no id, or a null id: not signed in.
    access.client_access = "login";
  } else {
    // The mode is itself the member name: for a signed-in profile in mode "live", "live": false
    // gives "denied", and no such member gives "allowed".
    const json channel = core::any_member(client, mode);
    access.client_access = channel.is_boolean() && !channel.get<bool>() ? "denied" : "allowed";
  }
  return access;
}

json snapshot_links(const Config& config) {
  json links = json::object();
  bool account = account_site_configured(config);
  links["site"] = !config.siteUrl.empty();
  links["account"] = account;
  // Without a support URL of its own, the support link depends on the account site.
  links["support"] = config.supportUrl.empty() ? account : true;
  links["discord"] = non_empty_string_member(config.links, "discord");
  links["telegram"] = non_empty_string_member(config.links, "telegram");
  return links;
}

bool personal_routing_enabled(const Config& config) {
  return session::master_account_routing(config.personalRouting, config.standalone, config.accountUrl);
}

// Keys starting with '#' are not logins and are dropped. Sorting comes first because unique
// removes only neighbouring duplicates: "b", "#1", "a", "b" gives "a", "b".
std::vector<std::string> running_logins(const std::vector<std::string>& running_games) {
  std::vector<std::string> logins;
  for (const auto& key : running_games)
    if (!key.empty() && key.front() != '#') logins.push_back(key);
  std::sort(logins.begin(), logins.end());
  logins.erase(std::unique(logins.begin(), logins.end()), logins.end());
  return logins;
}

json state_snapshot_json(const SnapshotFacts& f, const Config& config) {
  const bool auth = account_site_configured(config);
  ChannelAccess access = channel_access(f.profile, f.mode, f.pts_available, f.demo, config.authenticatedDownloads);

  json s = json::object();
  s["language"] = f.settings.language;
  s["version"] = kLauncherVersion;
  s["gameFolder"] = f.settings.gameFolder;
  // The page sees the client as unverified while work is going on, although the fact itself stays
  // set.
  s["verified"] = f.verified && !f.busy;
  s["busy"] = f.busy;
  s["running"] = f.running;
  s["runningAccounts"] = running_logins(f.running_games);
  s["streamSupported"] = true;
  s["desktopShortcutDefault"] = false;
  s["startupNoticeAllowed"] = true;
  s["traySupported"] = true;
  s["mode"] = f.mode;
  s["modes"] = json{{"live", true}, {"pts", access.pts_mode}};
  s["windowMaximized"] = f.window_maximized;
  s["updateConfigured"] = f.demo || !config.releaseUrl.empty();
  s["installedClient"] = !config.installedManifest.empty();
  s["authConfigured"] = auth;
  s["masterAccountEnabled"] = auth;
  s["gameFound"] = f.game_found;
  s["existingClient"] = f.existing_client;
  s["errorReportsAvailable"] = config.testDiagnostics;
  s["clientVersion"] = f.client_version ? json(*f.client_version) : json(nullptr);
  s["verifiedAt"] = nullptr;
  s["latestVersion"] = core::any_member(f.release_facts, "version");
  s["clientSize"] = core::any_member(f.release_facts, "totalSize");
  // With a packedSize of 900, a verified client gives 0, a fresh install 900, and an unverified
  // existing client null. This reads the raw fact, so the size stays 0 for a verified client even
  // while busy.
  if (f.verified)
    s["downloadSize"] = 0;
  else if (f.existing_client || f.release_facts.is_null())
    s["downloadSize"] = nullptr;
  else
    s["downloadSize"] = core::any_member(f.release_facts, "packedSize");
  s["paused"] = f.paused;
  s["notes"] = core::any_member(f.release_facts, "notes");
  // Either a chosen folder or a dismissed setup ends the first run.
  s["firstRun"] = f.settings.gameFolder.empty() && !f.settings.setupDismissed;
  s["settings"] = settings_json(f.settings);
  s["personalRouting"] = personal_routing_enabled(config);
  s["gameAccounts"] = f.game_accounts;
  s["delegatedAccounts"] = f.delegated_accounts;
  // The facts are const, so a copy is sorted.
  std::vector<std::string> languages = f.game_languages;
  std::sort(languages.begin(), languages.end());
  s["gameLanguages"] = languages;
  s["links"] = snapshot_links(config);
  s["lastCharacter"] = f.last_character ? last_character_json(*f.last_character) : json(nullptr);
  s["routingServer"] = config.routingServer;
  s["clientAccess"] = access.client_access;
  s["ptsAccessDenied"] = access.pts_access_denied;
  return s;
}

// One lock covers all reads of the state, so the facts belong to a single moment. It is held until
// the return, through the autostart read and the disk look as well.
SnapshotFacts gather_snapshot_facts(const Host& host, bool window_maximized, const std::filesystem::path& program) {
  SnapshotFacts f;
  f.demo = host.demo;
  f.pts_available = host.pts_available;
  f.window_maximized = window_maximized;
  auto state = host.state->lock();
  f.settings = state->settings;
  // Outside demo mode the real autostart entry replaces the saved setting, in the copy only. An
  // empty program path or a failed read counts as not registered.
  if (!host.demo) {
    bool registered = false;
    if (!program.empty()) {
      auto read = read_autostart(program);
      registered = read && *read;
    }
    f.settings.startWithWindows = registered;
  }
  f.verified = state->verified;
  f.busy = state->busy;
  f.running = state->running;
  f.paused = state->paused;
  for (const auto& [key, pid] : state->running_games) f.running_games.push_back(key);
  f.mode = state->channel;
  f.client_version = state->client_version;
  // Without a release pointer this is null, which state_snapshot_json reads as an unknown download
  // size.
  f.release_facts = state->release_pointer ? *state->release_pointer : json(nullptr);
  f.profile = state->account_profile;
  f.game_accounts = state->game_accounts;
  f.delegated_accounts = state->delegated_accounts;
  if (state->game_language_table)
    for (const auto& [code, bit] : state->game_language_table->languages) f.game_languages.push_back(code);
  f.last_character = state->last_character;
  // Works from the copied version and folder, so it must come after both are filled in.
  ClientPresence presence = client_presence(f.client_version, f.settings.gameFolder, host.config.gameExecutable);
  f.game_found = presence.game_found;
  f.existing_client = presence.existing_client;
  return f;
}

void emit_state_snapshot(const Host& host, const platform::App& app, const DeskParts& desk) {
  // Asked before any lock: the shell answers window questions on the main thread, whose handlers
  // take the state lock themselves.
  bool maximized = desk.window_maximized();

  // Keeps the page's order of snapshots the order in which they were gathered, now that the
  // state lock is no longer held across the sends (the tray refresh takes it again).
  static std::mutex send_order;
  // Held to the end of the function. Otherwise one thread could gather, a second gather later and
  // send first, and the page would be left with the older snapshot.
  std::lock_guard order(send_order);
  json data =
      state_snapshot_json(gather_snapshot_facts(host, maximized, current_process_inputs().program_path), host.config);
  // The state lock was released when gathering returned, so the tray refresh can take it here.
  session_hooks(host).refresh_tray(app, host);
  if (!host.demo) (void)webhost::emit_launcher_update_status(desk, host, false);
  desk.send("state", std::move(data));
}

}  // namespace tarnell::session
