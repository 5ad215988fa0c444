#pragma once
// The start check of a launcher that its own update put in place: the hidden mode, run by the
// previous launcher's program from the previous folder, that starts the new launcher with a
// one-time token and waits for its start receipt; the swap of the new launcher folder with the
// previous one (and back when the new launcher does not start, or when a start finds an
// exchange that no check confirmed); and the failure note that the restored launcher reports
// once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "platform/process.hpp"
#include "support/error.hpp"

namespace tarnell::release {

inline constexpr std::string_view kLauncherProgramName = "Tarnell.Launcher";
// What this edition's installer leaves in the launcher folder: the list of the files it put
// outside it (desktop entry, icons), which its uninstaller removes. Only a folder holding it is an
// installed copy; the package itself never carries it, so an unpacked archive is portable, and
// the hand-over copies it into the new launcher folder.
inline constexpr std::string_view kInstallRecordFile = "uninstall.list";
inline constexpr std::string_view kUpdateBackupFolder = ".launcher-update-backup";
inline constexpr std::string_view kReceiptFile = "startup-ready.json";
inline constexpr std::string_view kStartErrorFile = "startup-error.txt";
inline constexpr std::string_view kUpdateFailedFile = "launcher-update-failed.txt";
// In the backup folder, written by the hand-over before the exchange: the version being
// installed and the downloaded package (`{"version": ..., "package": ...}`), which a confirmed
// start removes.
inline constexpr std::string_view kUpdateAttemptFile = "update-attempt.json";
// In the backup folder: locked (open-file-description lock) from before the exchange until the
// start check ends; a start that finds it free while the exchange is unconfirmed undoes it.
inline constexpr std::string_view kCheckLockFile = "check.lock";
// Set by the hand-over for the check it starts: the descriptor (3) on which it passes the lock.
inline constexpr std::string_view kCheckLockVariable = "TARNELL_UPDATE_CHECK_LOCK";
// In the backup folder: the process id of the new launcher that the check started.
inline constexpr std::string_view kCheckedLauncherFile = "checked-launcher.pid";
inline constexpr std::uint64_t kUpdateAttemptCap = 8'192;
inline constexpr std::string_view kCheckInterruptedText = "Проверка запуска новой версии прервана";
inline constexpr std::string_view kUpdateTokenVariable = platform::kUpdateTokenVariable;
// The folder beside the launcher folder that the update unpacks into; after the swap it holds
// the previous launcher.
inline constexpr std::string_view kUpdateSiblingSuffix = ".launcher-update";
inline constexpr std::uint64_t kReceiptCap = 4'096;
inline constexpr std::uint64_t kUpdateFailedCap = 64;

// How long the check waits: the receipt must match on every poll for `stable` while the new
// launcher runs, before `deadline`.
struct ReceiptTiming {
  std::chrono::milliseconds deadline{30'000};
  std::chrono::milliseconds poll{100};
  std::chrono::seconds stable{2};
};

// What the check runs as (the defaults: this program).
struct StartCheckOptions {
  std::filesystem::path running_program;  // the file of the running executable
  ReceiptTiming timing;
};

// What the hand-over leaves for the check in the backup folder.
struct UpdateAttempt {
  std::string version;            // the version being installed
  std::filesystem::path package;  // the downloaded package; empty: none to remove
};
Status write_update_attempt(const std::filesystem::path& backup, const UpdateAttempt& attempt);
Result<UpdateAttempt> read_update_attempt(const std::filesystem::path& backup);

// Creates (when missing) and locks the check lock of `backup` without waiting; EAGAIN while
// another process holds it.
Result<platform::FileHandle> lock_start_check(const std::filesystem::path& backup);

// `<launcher folder><kUpdateSiblingSuffix>` beside the launcher folder.
std::filesystem::path update_sibling_folder(const std::filesystem::path& launcher_folder);

// Exchanges two folders in one step (renameat2 with RENAME_EXCHANGE): at every moment each path
// names a whole folder.
Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Waits for the receipt written by `child` with `token` and `version`.
Status wait_startup_receipt(platform::ChildProcess& child, const std::filesystem::path& receipt, std::string_view token,
                            std::string_view version, const ReceiptTiming& timing);

// The mode `check-installed-launcher` with the arguments after the mode word (the launcher
// folder), run by the previous launcher's program in the previous folder beside it. It takes
// over the check lock (descriptor 3 when the hand-over passed it, else its own). On success an
// installed copy's desktop entry and icons become the new launcher's (its installer's
// `--refresh`), and the downloaded package and the previous folder are removed. On failure the
// new launcher is stopped, the reason written to startup-error.txt, the folders swapped back,
// the failed version noted in launcher-update-failed.txt and the restored launcher started.
Status run_installed_launcher_check(std::span<const std::string> arguments, const StartCheckOptions& options);

// At a start of the launcher of `folder` (not one started by a check): when the folder holds an
// exchange that no check confirmed (the backup folder without its receipt, the previous folder
// beside it) and no check holds its lock, the new launcher that the check started is stopped,
// the folders are swapped back and the failure noted (the failed version from the attempt, else
// `running_version`). True when the previous launcher is back in `folder`; the caller then runs
// it in its place.
Result<bool> recover_unconfirmed_update(const std::filesystem::path& folder, std::string_view running_version);

// The note of an update whose start failed, read once: the failed version and the failure text,
// or nothing.
struct LauncherUpdateFailure {
  std::string version;
  std::string text;
};
std::optional<LauncherUpdateFailure> read_launcher_update_failure(const std::filesystem::path& launcher_folder);

}  // namespace tarnell::release
