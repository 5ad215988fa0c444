#pragma once
// Start with the desktop session: the per-user XDG autostart entry of the launcher,
// $XDG_CONFIG_HOME/autostart/Tarnell.Launcher.desktop (~/.config when the variable is unset or
// not absolute). The entry's Exec line is the quoted program path followed by " --tray", quoted
// and escaped by the Desktop Entry rules so that any path the file system allows survives the
// round trip.
//
// Errors are the operating system's own (errno in `os_error`); the launcher's sentences are added
// by its callers.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnell::platform {

inline constexpr std::string_view kAutostartEntryName = "Tarnell.Launcher.desktop";
inline constexpr std::string_view kAutostartArgument = "--tray";
// An entry larger than this is neither written nor read (EFBIG).
inline constexpr std::size_t kAutostartEntryCap = 16384;

// The folder that holds the per-user autostart entries; ENOENT when neither XDG_CONFIG_HOME
// (absolute) nor HOME is set.
Result<std::filesystem::path> autostart_folder();

// ---- Desktop Entry format --------------------------------------------------------------------

// One Exec argument in double quotes with `"`, `` ` ``, `$` and `\` escaped and `%` doubled (the
// Exec level, before the string escapes of the file).
std::string quote_exec_argument(std::string_view argument);

// The string escapes of a value in the file: `\` -> `\\`, line feed, tab and carriage return
// -> `\n`, `\t`, `\r`.
std::string escape_entry_value(std::string_view value);

// Splits a value as it stands in the file (string escapes undone first) into its arguments.
// Fails (EINVAL) on an unterminated quote, a bad escape inside quotes, a backslash or a quote
// inside an unquoted argument, or a field code (`%` followed by anything but `%`).
Result<std::vector<std::string>> parse_exec_value(std::string_view file_value);

// The whole entry that starts `program` with "--tray". Fails (EILSEQ) when the path is not valid
// UTF-8 or holds a control character that the format cannot carry.
Result<std::string> autostart_entry_text(const std::filesystem::path& program);

enum class AutostartMatch {
  foreign,        // not ours: another program, other arguments, or an entry that does not parse
  ours_disabled,  // ours, but switched off (Hidden=true or X-GNOME-Autostart-enabled=false)
  ours,           // ours and active
};

// Whether the entry text starts exactly `program`, alone or with "--tray" (the path compared
// byte for byte: Linux names are case-sensitive).
AutostartMatch match_autostart_entry(std::string_view text, const std::filesystem::path& program);

// ---- The entry file --------------------------------------------------------------------------

// The entry's text, none when there is no entry. A link in the entry's place, something other
// than a plain file, or more than kAutostartEntryCap bytes is an error.
Result<std::optional<std::string>> read_autostart_entry();

// Writes the entry whole through a temporary sibling and a rename; the folders are created. Text
// over kAutostartEntryCap bytes is refused (EFBIG) before anything is touched.
Status write_autostart_entry(std::string_view text);

// Removes the entry; an entry that is already gone counts as removed.
Status remove_autostart_entry();

}  // namespace tarnell::platform
