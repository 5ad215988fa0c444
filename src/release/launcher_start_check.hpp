#pragma once
// The start check of a launcher that its own update put in place: the hidden mode that starts
// the new launcher with a one-time token and waits for its start receipt, the swap of the new
// launcher folder with the previous one (and back when the new launcher does not start), and
// the failure note that the restored launcher reports once.

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// What the check runs as (the defaults: this program and its version).
struct StartCheckOptions {
  std::string running_version;
  std::filesystem::path running_program;  // the file of the running executable
  ReceiptTiming timing;
};

// `<launcher folder><kUpdateSiblingSuffix>` beside the launcher folder.
std::filesystem::path update_sibling_folder(const std::filesystem::path& launcher_folder);

// Exchanges two folders in one step (renameat2 with RENAME_EXCHANGE): at every moment each path
// names a whole folder.
Status exchange_folders(const std::filesystem::path& a, const std::filesystem::path& b);

// Waits for the receipt written by `child` with `token` and `version`.
Status wait_startup_receipt(platform::ChildProcess& child, const std::filesystem::path& receipt, std::string_view token,
                            std::string_view version, const ReceiptTiming& timing);

// The mode `check-installed-launcher` with the arguments after the mode word (the launcher
// folder). On success an installed copy's desktop entry and icons become the new launcher's
// (its installer's `--refresh`). On failure the new launcher is stopped, the reason written to startup-error.txt, the
// folders swapped back, the failed version noted in launcher-update-failed.txt and the restored
// launcher started.
Status run_installed_launcher_check(std::span<const std::string> arguments, const StartCheckOptions& options);

// The note of an update whose start failed, read once: the failure text, or nothing.
std::optional<std::string> read_launcher_update_failure(const std::filesystem::path& launcher_folder);

}  // namespace tarnell::release
