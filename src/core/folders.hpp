#pragma once
// Built-in default locations and the check every folder chosen by the player must pass.

#include <filesystem>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::core {

inline constexpr std::string_view kDefaultGameFolderRelative = "Games/Lineage2Tarnell591";
inline constexpr std::string_view kTestChannelFolderName = "Lineage2Tarnell591-PTS";
inline constexpr std::string_view kDefaultReleaseKeyFile = "release-public.pem";
inline constexpr std::string_view kDefaultStreamHost = "Stream/zep-stream-host.exe";
// The error reports of a channel live in <data folder>/diagnostics/<channel name>.
inline constexpr std::string_view kReportFolderName = "diagnostics";

// $HOME joined with "Games/Lineage2Tarnell591"; a relative path when $HOME is unset or empty.
std::filesystem::path default_game_folder();

// Absolute ("Требуется абсолютный путь"); not "//...", not under /dev, /proc or /sys and not on a
// network or user-space file system ("Выберите папку на локальном диске"); no ".." component
// ("Недопустимый путь"); no link on the folder or any existing ancestor ("Папка не должна
// содержать ссылки"). The folder need not exist. Reads metadata only.
Status validate_user_folder(const std::filesystem::path& folder);

// `folder` with its deepest existing ancestor resolved to its real path (links followed) and the
// rest appended again, so that it also serves a folder that does not exist yet; "Нет доступного
// диска для профиля лаунчера" when no ancestor exists.
Result<std::filesystem::path> resolve_existing_prefix(const std::filesystem::path& folder);

}  // namespace tarnell::core
