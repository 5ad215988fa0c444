#pragma once
// The game start: a prepared game command checked, the client held against updates, the launch
// files verified and held, the environment cleaned and the process created; then its exit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/launch_files.hpp"
#include "account/launch_listener.hpp"
#include "account/runtime_prefix.hpp"
#include "core/client_launch_services.hpp"
#include "platform/process.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::string_view kElevatedLauncher = "Откройте лаунчер с обычными правами пользователя";
inline constexpr std::string_view kNeedLocalDisk = "Для клиента нужен путь на локальном диске";
inline constexpr std::string_view kNoWorkingFolder = "Нет рабочей папки";
inline constexpr std::string_view kBadLaunchRequest = "Недопустимый запрос запуска";
// A game's end with a code that tells no window limit, followed by the code as a signed 32-bit
// number (a Windows crash status, 0xC0000005, reads -1073741819).
inline constexpr std::string_view kGameExitedWithCode = "Игра завершилась с кодом ";
// The variables through which the launcher talks to the game it starts.
inline constexpr std::string_view kLaunchPortVariable = "ZEP_LAUNCH_PORT";
inline constexpr std::string_view kLaunchTokenVariable = "ZEP_LAUNCH_TOKEN";
inline constexpr std::string_view kStreamTokenVariable = "ZEP_STREAM_TOKEN";
inline constexpr std::string_view kIntegrityVariable = "ZEP_REQUIRED_INTEGRITY_SHA256";
inline constexpr std::string_view kCrashContextVariable = "TARNELL_CRASH_CONTEXT";
inline constexpr std::string_view kLauncherGuiVariable = "TARNELL_LAUNCHER_GUI";

// The launch variables that reach the game only when the caller sets them (or removes them)
// explicitly; an inherited value never does.
inline constexpr std::string_view kLaunchVariables[] = {kLaunchPortVariable,   kLaunchTokenVariable,
                                                        kStreamTokenVariable,  kIntegrityVariable,
                                                        kCrashContextVariable, kLauncherGuiVariable};
// Variables that would load code the launch check never saw; removed whatever the caller set.
inline constexpr std::string_view kLoaderVariables[] = {"__COMPAT_LAYER", "LD_PRELOAD", "LD_AUDIT", "LD_LIBRARY_PATH"};

// One change of the game's environment on top of the launcher's own: a value to set, or none to
// remove the name.
struct EnvironmentChange {
  std::string name;
  std::optional<std::string> value;
};

struct GameCommand {
  std::filesystem::path program;  // absolute path of l2.exe
  std::vector<std::string> arguments;
  std::optional<std::filesystem::path> working_folder;  // the program's folder
  std::vector<EnvironmentChange> environment;           // explicit changes, applied in order
  std::optional<WindowsRuntime> runtime;                // none: the program is started itself
  // The game reads an empty standard input (/dev/null) instead of the launcher's own, for a
  // launcher whose standard input carried the session.
  bool empty_standard_input = false;
};

// The running game with what keeps its files in place. Releasing it closes the held files and
// releases the update lock; the process is not affected (wait_game_exit reaps it).
struct StartedGame {
  platform::ChildProcess child;
  HeldLaunchFiles held_files;
  core::LaunchGuardHold launch_guard;
  // Where the crash debugger of the launcher's prefix reports a crashed game's whole status.
  std::optional<std::filesystem::path> exit_status_file;
};

// In order, the first failure ending it with nothing left open: refused when the launcher runs
// as root; the client folder, program and working folder through require_local_disk_path ("Нет
// рабочей папки" without one); the program named l2.exe (ASCII case aside) in the working folder
// inside the client folder and a digest of 64 lowercase hex ("Недопустимый запрос запуска"); the
// launch guard; verify_launch_files on the opened release; the crash-context folder (its
// failure ignored); clear_launch_env; the process created; the held files checked again.
// A change found after the start kills the new process and returns that error.
Result<StartedGame> start_game_process(GameCommand command, std::string required_digest,
                                       std::filesystem::path client_folder, std::string signed_document, bool bundle,
                                       const core::ClientLaunchServices& services);

// Waits on the blocking pool until the child ends. The code is what the process passed to exit;
// on Linux only its low byte survives, so a game started through the launcher's prefix gives its
// whole 32-bit status from `exit_status_file` when the crash debugger wrote one there (a crash:
// 0xC0000005, not 5). A process ended by a signal gives 128 + the signal number.
Task<Result<std::uint32_t>> wait_game_exit(platform::ChildProcess child,
                                           std::optional<std::filesystem::path> exit_status_file = std::nullopt);

// Removes the loader variables, the runtime's ones when a runtime is set, every launch
// variable that none of the explicit changes names exactly, and every inherited variable whose
// name differs from a launch or loader variable's only in letter case.
void clear_launch_env(GameCommand& command);

// The child's whole environment: the launcher's own with the command's changes applied.
std::vector<std::string> game_environment(const GameCommand& command);

// require_absolute_folder, made absolute, and not on a network or user-space file system
// ("Для клиента нужен путь на локальном диске").
Result<std::filesystem::path> require_local_disk_path(const std::filesystem::path& path);

// The value of the first explicit change named exactly TARNELL_CRASH_CONTEXT whose value is set
// and valid UTF-8.
std::optional<std::string> find_crash_context_env(const GameCommand& command);

// Sets ZEP_LAUNCH_PORT (decimal) and ZEP_LAUNCH_TOKEN (64 lowercase hex) from the listener as
// explicit changes of the command, replacing earlier changes of those names.
void set_launch_channel_env(const LaunchListener& listener, GameCommand& command);

// The game's language arguments: each template in order, with every "{languageId}" replaced by
// `number` in decimal and then every "{language}" by `code`.
std::vector<std::string> game_language_arguments(const std::vector<std::string>& templates, std::string_view code,
                                                 std::uint8_t number);

}  // namespace tarnell::account
