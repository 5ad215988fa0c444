#pragma once
// The Windows runtime as the launcher runs the game with it: the launcher's own Wine prefix, made
// with the bundle's Wine on first need and set up so that a crash ends the game at once with its
// status; the environment of every start through the runtime (the prefix, the load order of the
// runtime's own modules, a UTF-8 locale); the refusal of a Wine server that is not the runtime's;
// and the game's whole exit status.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::string_view kNoUtf8Locale =
    "Среде Wine нужна локаль UTF-8 (C.UTF-8), чтобы открыть папку с буквами не из ASCII";
inline constexpr std::string_view kForeignWineServer = "Префикс Wine обслуживает wineserver не из среды лаунчера";
inline constexpr std::string_view kPrefixNotMade = "Не удалось подготовить среду Wine";
// Variables that would change what the runtime loads or which server and loader it uses;
// removed from every program started through it.
inline constexpr std::string_view kRuntimeLoaderVariables[] = {"WINEDLLOVERRIDES", "WINEDLLPATH", "WINESERVER",
                                                               "WINELOADER"};
// Where the launcher's crash debugger writes the whole exit status of a crashed game.
inline constexpr std::string_view kExitStatusVariable = "TARNELL_EXIT_STATUS_FILE";

// The Windows runtime that runs the game.
struct WindowsRuntime {
  std::filesystem::path executable;  // the Wine program
  // The prefix (WINEPREFIX); none leaves Wine to its own choice.
  std::optional<std::filesystem::path> prefix;
  // The prefix is the launcher's own, made by prepare_launcher_prefix: its crash debugger hands
  // the game's whole exit status over.
  bool own_prefix = false;
  // The runtime's own modules ("kernel32", "winex11.drv"), loaded as the runtime's builtin ones
  // whatever the prefix's registry says.
  std::vector<std::string> builtin_modules;
};

// The launcher's own prefix in its data folder.
std::filesystem::path launcher_prefix_folder(const std::filesystem::path& data_folder);

// Whether `prefix` was made whole by prepare_launcher_prefix.
bool launcher_prefix_made(const std::filesystem::path& prefix);

// Makes the launcher's prefix `prefix` with `runtime`'s Wine unless it was made whole before:
// a half-made folder is removed, then Wine makes the prefix (wineboot, without the Mono and
// Gecko installers), the crash debugger goes into it and is registered as the prefix's debugger
// for 64-bit and 32-bit programs, the runtime's server is waited for so that the registry is on
// the disk, and the mark of a whole prefix is written last. `preparing` is called before a prefix
// is made (it takes seconds). One launcher makes it at a time (a lock beside the folder); a
// prefix made by another meanwhile is taken as it is. The crash debugger of a made prefix is
// written again when it differs from the launcher's own.
Status prepare_launcher_prefix(const WindowsRuntime& runtime, const std::filesystem::path& prefix,
                               const std::function<void()>& preparing);

// Refuses a start when a Wine server serves the prefix whose program is not the runtime's own
// (beside its Wine program): that server would run the game with its own build.
Status check_prefix_server(const WindowsRuntime& runtime);

// The environment of a program started through the runtime, on top of `environment`: the
// prefix, WINEDLLOVERRIDES naming the runtime's own modules as builtin (Wine reads its variable
// before the prefix's registry) and a UTF-8 locale (give_utf8_locale) for `paths`.
Status apply_runtime_environment(std::vector<std::string>& environment, const WindowsRuntime& runtime,
                                 const std::vector<std::filesystem::path>& paths);

// Gives Wine a UTF-8 character type when the environment's is not one (LC_ALL, else LC_CTYPE,
// else LANG, naming an installed UTF-8 locale): LC_CTYPE becomes C.UTF-8 and a LC_ALL that is
// not UTF-8 moves to LANG, so the other categories keep their language. Without C.UTF-8 on the
// system a path of `paths` that is not ASCII cannot open: kNoUtf8Locale.
Status give_utf8_locale(std::vector<std::string>& environment, const std::vector<std::filesystem::path>& paths);

// A fresh file name for the crash debugger's report of one start in the launcher's prefix,
// with the folder made: its path on this side and as the game's environment names it.
struct ExitStatusFile {
  std::filesystem::path path;
  std::string windows_path;
};
Result<ExitStatusFile> new_exit_status_file(const std::filesystem::path& prefix);

// The game's whole exit status: the code the crash debugger wrote to `file` when its low byte is
// the runtime's exit code `unix_code` (only the low byte crosses to Linux), else `unix_code`.
// The file is removed.
std::uint32_t whole_exit_status(const std::filesystem::path& file, std::uint32_t unix_code);

}  // namespace tarnell::account
