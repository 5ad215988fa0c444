#pragma once
// The page's `setting` command: one player setting at a time, checked, stored in the settings
// that the running state holds, with its side effects (start with the desktop session, the
// error-report gate, the verified flag). Also the `setupInfo` message of the first-run dialog
// and the check of interface language codes.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/model_settings.hpp"
#include "platform/shell.hpp"
#include "release/release_localization.hpp"
#include "session/autostart_entry.hpp"
#include "session/context.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kUnknownSettingText = "Неизвестная настройка";

// "uk", "ru", "en", "es", "pt", "zh" and "ko", exactly.
bool is_supported_language(std::string_view code);

// ---- The setting command --------------------------------------------------------------------

// What the running state tells the setting command.
struct SettingState {
  bool busy = false;
  bool running = false;
  std::vector<std::string> game_accounts;               // the master account's game-account logins
  std::optional<release::Localization> game_languages;  // the client's game-language table
};

// What the caller still has to do after a setting was accepted.
struct SettingEffects {
  bool clear_verified = false;             // the game language in effect changed
  std::optional<bool> error_reports;       // replace the error-report gate (cancelled when false)
  std::optional<bool> start_with_session;  // write or remove the autostart entry, then store
};

// Checks `value` for `key` and stores it in `settings` when it is accepted. A value of the wrong
// type or outside the accepted set is ignored without an error. `startWithWindows` is not stored
// here: the caller stores it once the autostart entry is changed (always in demonstration mode).
// Errors: Busy while busy (every key but `theme`) and, for `gameLanguage`, while the game runs;
// "Неизвестная настройка" for a key that is not settable.
Result<SettingEffects> apply_setting_value(core::Settings& settings, std::string_view key, const nlohmann::json& value,
                                           const SettingState& state);

// What `apply_setting` uses beside the launcher context.
struct SettingDeps {
  // The running program's own path (for the autostart entry).
  std::function<Result<std::filesystem::path>()> program_path;
};
SettingDeps default_setting_deps();

// The page command `setting` {key, value}: holds the state lock for its whole run (the autostart
// entry's change included), applies the value by apply_setting_value, then its effects: the
// verified flag cleared, the error-report gate replaced, or the autostart entry written or
// removed (outside demonstration mode; on failure the setting keeps its old value and the error
// is returned). On success the router saves the settings and sends `state` again.
Status apply_setting(const context::Host& host, std::string_view key, const nlohmann::json& value);
Status apply_setting(const context::Host& host, std::string_view key, const nlohmann::json& value,
                     const SettingDeps& deps);

// ---- setupInfo ------------------------------------------------------------------------------

// The folder that the first-run dialog starts from: the default game folder, its last component
// replaced by "Lineage2Tarnell591-PTS" on the test channel.
std::filesystem::path default_setup_folder(std::string_view settings_file);

// The `setupInfo` data for `folder`. A folder that fails the user-folder check gets null sizes
// and `existingClient` false; `drive` is the mount point that holds the folder, else the folder's
// first path component, null when it has none.
nlohmann::json setup_info_json(const std::string& folder, std::string_view game_executable,
                               const nlohmann::json& release_facts);

// The `setupInfo` data for the given folder, else the running state's game folder when set, else
// the default setup folder; built under the state lock.
nlohmann::json setup_info(const context::Host& host, const std::optional<std::string>& folder);

// Builds the `setupInfo` data and sends it to the page.
void emit_setup_info(const platform::App& app, const context::Host& host, const std::optional<std::string>& folder);

}  // namespace tarnell::session
