#pragma once
// The launcher program's entry: the hidden tool modes, the choice of the data folder, the
// command line and the launcher context, then a command-line operation or the desktop run.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::startup {

// Exit codes of the launcher process.
inline constexpr int kExitSuccess = 0;
inline constexpr int kExitOperationFailed = 1;
inline constexpr int kExitStartupError = 2;
inline constexpr int kExitAppContextFailed = 101;

inline constexpr std::size_t kProfileFileCap = 8192;
inline constexpr std::size_t kSealErrorCap = 1024;
inline constexpr std::size_t kCliErrorCap = 4096;
// The window of a start from the menu that ends before the launcher's own window opens.
inline constexpr std::string_view kStartFailureTitle = "Tarnell Launcher";
inline constexpr std::string_view kStartFailureText = "Лаунчер не запустился.";

// The program entry. `argv[0]` is the program path. Returns the process's exit code.
int launcher_main(int argc, char** argv);

// The one JSON line of "installation-info", line feed included.
std::string installation_info_line();

// Looks up an environment variable; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view)>;
EnvironmentLookup process_environment();

// The data folder of this run. `arguments` are all process arguments, the program path first;
// `launcher_folder` is the folder that holds the running program.
Result<std::filesystem::path> choose_data_folder(std::span<const std::string> arguments,
                                                 const std::filesystem::path& launcher_folder,
                                                 const EnvironmentLookup& environment);

// The per-user default: $XDG_DATA_HOME (when absolute, else ~/.local/share), resolved to its real
// path as far as it exists, joined with "Tarnell" and "LauncherNative" ("LauncherNativeDemo" in
// demonstration mode).
Result<std::filesystem::path> default_data_folder(bool demo, const EnvironmentLookup& environment);

// The `dataDirectory` of a launcher-profile.json text, unchecked; the reader's error for text
// that is not JSON, "Нет папки профиля" when the member is missing or not a string.
Result<std::string> read_profile_data_directory(std::string_view text);

// An error's own text as it is printed at start-up: redacted and cut to `cap` bytes at a
// character boundary.
std::string printable_error_text(const Error& error, std::size_t cap);

// What a failed command-line operation says: its own sentence; when that sentence is not itself
// the operating system's, the system's reason found among its causes ("Read-only file system");
// and the path of the file the failure concerns, when one was recorded. Not yet redacted or cut.
std::string operation_error_text(const Error& error);

}  // namespace tarnell::startup
