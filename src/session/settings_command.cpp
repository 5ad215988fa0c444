/*
 * Applies one page setting at a time and gathers the facts for the first-run folder dialog. For a
 * setting, apply_setting locks the running state, gives apply_setting_value a view of it, and then
 * carries out the effects that come back. The inner step writes plain values straight into the
 * settings; whatever reaches outside them travels as an effect. For the dialog, setup_info picks
 * the folder and release facts under the same lock and setup_info_json turns them into JSON.
 */
#include "session/settings_command.hpp"

#include <algorithm>
#include <array>

#include "client/installation_detect.hpp"
#include "core/folders.hpp"
#include "core/messages.hpp"
#include "core/paths.hpp"
#include "platform/disk_space.hpp"
#include "session/context.hpp"
#include "session/model_snapshot.hpp"

namespace tarnell::session {
namespace {

using nlohmann::json;

// The type test comes first because get_ref throws on a value that is not a string. The match is
// exact, so "Dark" does not pass for "dark".
bool one_of(const json& value, std::initializer_list<std::string_view> accepted) {
  if (!value.is_string()) return false;
  const auto& text = value.get_ref<const std::string&>();
  return std::find(accepted.begin(), accepted.end(), text) != accepted.end();
}

// The game language that a launch would use: the setting (the interface language for "auto"),
// as the client's table resolves it when there is one.
std::string language_in_effect(const core::Settings& settings, const std::optional<release::Localization>& table) {
  const std::string& code = core::effective_game_language(settings);
  // A table that fails validation counts as no table, so language_bit is only asked about a
  // validated one.
  if (table && release::validate_localization(*table)) return release::language_bit(*table, code).code;
  return code;
}

}  // namespace

bool is_supported_language(std::string_view code) {
  static constexpr std::array<std::string_view, 7> kCodes = {"uk", "ru", "en", "es", "pt", "zh", "ko"};
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

Result<SettingEffects> apply_setting_value(core::Settings& settings, std::string_view key, const json& value,
                                           const SettingState& state) {
  // This runs before the key is recognised, so an unknown key sent while busy gets Busy, not the
  // unknown-setting error.
  if (state.busy && key != "theme") return session::refuse(session::LauncherErrorCode::Busy);
  SettingEffects effects;
  if (key == "theme") {
    if (one_of(value, {"auto", "dark", "light"})) settings.theme = value.get<std::string>();
  } else if (key == "autoUpdate") {
    if (value.is_boolean()) settings.autoUpdate = value.get<bool>();
  } else if (key == "speedLimit") {
    // Whole numbers only: 5.0 is written as a fraction and is not taken.
    if (value.is_number_integer()) {
      // Only these five values pass, so 7 or -5 leaves the old limit in place and the cast to 32
      // bits cannot lose anything.
      auto limit = value.get<std::int64_t>();
      if (limit == 0 || limit == 5 || limit == 10 || limit == 20 || limit == 50)
        settings.speedLimit = static_cast<std::uint32_t>(limit);
    }
  } else if (key == "gameAccount") {
    // The login must equal one the state already lists; with an empty list no login is accepted.
    if (value.is_string()) {
      const auto& login = value.get_ref<const std::string&>();
      if (std::find(state.game_accounts.begin(), state.game_accounts.end(), login) != state.game_accounts.end())
        settings.gameAccount = login;
    }
  } else if (key == "afterLaunch") {
    if (one_of(value, {"minimize", "close", "none", "tray"})) settings.afterLaunch = value.get<std::string>();
  } else if (key == "closeToTray") {
    if (value.is_boolean()) settings.closeToTray = value.get<bool>();
  } else if (key == "gameLanguage") {
    // Tested before the value's type, so even a malformed value gets Busy while the game runs.
    if (state.running) return session::refuse(session::LauncherErrorCode::Busy);
    if (!value.is_string()) return effects;
    const auto& code = value.get_ref<const std::string&>();
    // "auto" needs no table; a concrete code needs a table that lists it.
    bool accepted = code == "auto" || (state.game_languages && state.game_languages->languages.contains(code));
    if (!accepted) return effects;
    // Must be read before the assignment below, or the comparison would see the new language
    // twice. With "ru" as the interface language and no table, going from "auto" to "ru" gives
    // "ru" both times, so the verified flag survives.
    std::string before = language_in_effect(settings, state.game_languages);
    settings.gameLanguage = code;
    effects.clear_verified = language_in_effect(settings, state.game_languages) != before;
  } else if (key == "autoErrorReports") {
    if (value.is_boolean()) {
      // Both stored and reported: the gate lives outside the settings and the caller has to
      // replace it.
      effects.error_reports = value.get<bool>();
      settings.autoErrorReports = value.get<bool>();
    }
  } else if (key == "startWithWindows") {
    if (value.is_boolean()) effects.start_with_session = value.get<bool>();
  } else {
    return fail(std::string(kUnknownSettingText));
  }
  return effects;
}

// Only the last component changes, so both channels' folders share one parent.
std::filesystem::path default_setup_folder(std::string_view settings_file) {
  std::filesystem::path folder = core::default_game_folder();
  if (settings_file == core::kTestSettingsFile) folder.replace_filename(std::string(core::kTestChannelFolderName));
  return folder;
}

json setup_info_json(const std::string& folder, std::string_view game_executable, const json& release_facts) {
  json info = json::object();
  // The sizes start as null so that their keys are present even when the folder check or the disk
  // query yields nothing.
  info["folder"] = folder;
  info["freeBytes"] = nullptr;
  info["totalBytes"] = nullptr;
  std::filesystem::path path(folder);
  // For "/home/user/game" the first component is "/". An empty path has no component and gives
  // null.
  info["drive"] = path.begin() == path.end() ? json(nullptr) : json(path.begin()->string());
  bool existing = false;
  // The disk and the client files are looked at only after the folder passes this check.
  if (core::validate_user_folder(path)) {
    // Two tests: the query succeeded, and it found a value. If either fails, the sizes stay null
    // and the drive set above stands.
    if (auto space = platform::disk_space(path); space && *space) {
      info["freeBytes"] = (*space)->free_bytes;
      info["totalBytes"] = (*space)->total_bytes;
      info["drive"] = (*space)->mount_point.string();
    }
    existing = client::detect_client_folder(path, game_executable);
  }
  info["existingClient"] = existing;
  info["clientSize"] = core::any_member(release_facts, "totalSize");
  // With a client already in the folder the full download size is withheld, while clientSize is
  // still given.
  info["downloadSize"] = existing ? json(nullptr) : core::any_member(release_facts, "packedSize");
  return info;
}

SettingDeps default_setting_deps() {
  SettingDeps deps;
  // The path is read at each call, not when the deps are built. An empty path becomes ENOENT, so
  // no autostart entry is written without a program.
  deps.program_path = []() -> Result<std::filesystem::path> {
    const auto& path = session::current_process_inputs().program_path;
    if (path.empty()) return fail_os(ENOENT);
    return path;
  };
  return deps;
}

Status apply_setting(const context::Host& host, std::string_view key, const json& value) {
  return apply_setting(host, key, value, default_setting_deps());
}

Status apply_setting(const context::Host& host, std::string_view key, const json& value, const SettingDeps& deps) {
  // The guard lives until return, so no other lock holder sees a setting stored without its
  // effects.
  auto state = host.state->lock();
  SettingState view{.busy = state->busy,
                    .running = state->running,
                    .game_accounts = state->game_accounts,
                    .game_languages = state->game_language_table};
  // An error leaves here before any effect, and apply_setting_value fails only before it has
  // written anything.
  auto effects = TARNELL_TRY(apply_setting_value(state->settings, key, value, view));
  if (effects.clear_verified) state->verified = false;
  if (effects.error_reports) host.services->error_report_gate.replace(*effects.error_reports);
  if (effects.start_with_session) {
    bool enable = *effects.start_with_session;
    // Demonstration mode stores the choice below without touching the desktop's autostart entry.
    if (!host.demo) {
      // Either failure returns before the assignment below, so the stored setting does not claim
      // an entry that was not written or removed.
      auto program = TARNELL_TRY(deps.program_path());
      TARNELL_TRY(set_autostart(enable, program));
    }
    state->settings.startWithWindows = enable;
  }
  return {};
}

json setup_info(const context::Host& host, const std::optional<std::string>& folder) {
  const std::string fallback = default_setup_folder(host.settings_file).string();
  auto state = host.state->lock();
  // A given folder wins even when it is an empty string; only an absent one falls through to the
  // saved folder and then to the default.
  std::string chosen = folder ? *folder : !state->settings.gameFolder.empty() ? state->settings.gameFolder : fallback;
  json facts = state->release_pointer ? *state->release_pointer : json(nullptr);
  return setup_info_json(chosen, host.config.gameExecutable, facts);
}

void emit_setup_info(const platform::App& app, const context::Host& host, const std::optional<std::string>& folder) {
  // The state lock is released when setup_info returns, so it is not held by this function while
  // the message is sent.
  core::emit_launcher_message(app, "setupInfo", setup_info(host, folder));
}

}  // namespace tarnell::session
