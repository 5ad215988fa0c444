#pragma once
// One-time import of an older launcher's profile into a fresh data folder: its settings of both
// channels, its channel file and the saved master-account sign-ins that the current user can
// still open. Nothing in the data folder is ever overwritten; the older profile is only read; the
// marker "legacy-import.json" records that the import is done.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.hpp"

namespace tarnell::context {

inline constexpr std::string_view kLegacyImportMarker = "legacy-import.json";
inline constexpr std::string_view kLegacyImportLock = "legacy-import.lock";
inline constexpr std::string_view kLegacyImportWarning =
    "Настройки перенесены, но сохранённый вход недоступен в хранилище паролей ОС. Войдите в "
    "мастер-аккаунт снова.";

// The older profile folder: TARNELL_LEGACY_DATA when set; none when TARNELL_NATIVE_DATA is set;
// otherwise $XDG_DATA_HOME/Tarnell/Launcher (~/.local/share when unset); none without a home.
std::optional<std::filesystem::path> legacy_data_folder();

// Carries the older profile over once (see the file comment). `site_addresses` are the
// master-account site addresses of the known configurations, without duplicates.
Status import_legacy_profile(const std::filesystem::path& data_folder, const std::filesystem::path& legacy_folder,
                             const std::vector<std::string>& site_addresses);

// An older JSON file as an object (capped at 64 KiB, a leading byte-order mark skipped).
Result<nlohmann::json> read_legacy_settings(const std::filesystem::path& path);

// Writes the marker compactly with sorted keys.
Status write_legacy_import_state(const std::filesystem::path& data_folder, const nlohmann::json& state);

// Fails with the decoding error when the text is not UTF-8.
Status require_utf8(std::string_view text);

// The text without Unicode white space at either end (the text must be UTF-8).
std::string trim_white_space(std::string_view text);

// The one-time warning that saved sign-ins were not carried over, or none. Never fails.
std::optional<std::string> take_legacy_import_warning(const std::filesystem::path& data_folder);

}  // namespace tarnell::context
