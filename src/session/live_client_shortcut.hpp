#pragma once
// The desktop shortcut made after a first installation when the player asks for it: a
// "Tarnell.desktop" entry in the user's desktop folder that starts the launcher without
// arguments in the launcher's own folder.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kShortcutFileName = "Tarnell.desktop";
inline constexpr std::string_view kBadShortcutName = "Неверное имя ярлыка";
inline constexpr std::string_view kNoProgramFolder = "Нет папки приложения";
inline constexpr std::string_view kUnusableShortcutPath = "Путь ярлыка содержит недопустимый символ";

// The desktop folder the way `xdg-user-dir DESKTOP` finds it: XDG_DESKTOP_DIR of
// "$XDG_CONFIG_HOME/user-dirs.dirs" (else "~/.config/user-dirs.dirs"), a leading "$HOME" replaced
// by `home`; without such a line "$HOME/Desktop". A relative value counts as absent, as the file's
// own rules say. Fails only without a home folder.
Result<std::filesystem::path> desktop_folder(std::optional<std::string> home, std::optional<std::string> config_home);
// The same from this process's environment.
Result<std::filesystem::path> desktop_folder();

// The text of the desktop entry for `program` (absolute): Exec quoted by the desktop-entry rules,
// Path the program's folder. A path holding a control character (a line break would end the
// entry's line) gives "Путь ярлыка содержит недопустимый символ"; a program without a folder
// "Нет папки приложения".
Result<std::string> desktop_entry_text(const std::filesystem::path& program);

// Writes the entry to `shortcut` (replacing a file of that name) and makes it executable, which
// the desktops ask of a trusted launcher entry. The name must end in ".desktop" ("Неверное имя
// ярлыка"). Blocking file work.
Status write_desktop_shortcut(const std::filesystem::path& shortcut, const std::filesystem::path& program);

// The whole job: desktop_folder() / "Tarnell.desktop" for `program`.
Status create_desktop_shortcut(const std::filesystem::path& program);

}  // namespace tarnell::session
