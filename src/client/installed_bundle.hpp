#pragma once
// Verification of an installed bundle (an installed client, a Wine runtime) against its signed
// manifest: the signature and the bundle contract, the letter case of the checked paths on the
// disk, no unlisted file under a runtime's `runtime` folder, and the size and SHA-256 of every
// checked file. Blocking file work that reads only: nothing on the disk is changed or locked.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/transfer_progress.hpp"
#include "core/model_config.hpp"
#include "release/bundle_manifest.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::string_view kRuntimeOutsideLauncher = "Среда Wine должна лежать в папке лаунчера";

// Whether the verification hashes this file. Without launch verification settings every file;
// with them only files that must be verified (the loader, anything below a first folder whose
// name begins with "system", required paths and code by extension when `enabled`) or whose
// root-level name begins with "system", less the media below deferred roots and the packet
// blocks handed over to the game's own check: "<container>.blocks/<2 hex>/<sha256>.bin" of 48
// to 131,120 bytes whose name is its own digest.
bool is_checked_bundle_file(const std::optional<core::LaunchVerification>& verification,
                            std::string_view expected_executable,
                            const std::optional<release::ProtectedPackets>& packets, const release::BundleFile& file);

// Verifies the bundle in `bundle_folder` (absolute) against the signed manifest at
// `manifest_path`, in this order, the first failure ending it:
// - the manifest path (require_absolute_folder's error), the file read whole with a 64 MiB cap
//   (read_file_limited's error), the signed opening with `key_pem` and the bundle contract for
//   `expected_purpose` and `expected_executable` (their errors);
// - the files to check: every entry that is_checked_bundle_file admits, in manifest order, less
//   "WindowsInfo.ini" files of an installed client;
// - their letter case on the disk (BundleCaseCheck);
// - for a Wine runtime, no unlisted file under `runtime` (check_runtime_files_listed);
// - for each of them not preserved, in order: the size, then the SHA-256 ("Файл не соответствует
//   подписанному комплекту: <path>"; a missing file is the system's error), after which
//   `progress`, when given, receives a record of phase "quickCheck" (settings given and
//   `enabled`) or "check" with the bytes and files done so far.
// The token is asked before each runtime entry and before each file ("Проверка отменена"); files
// may be hashed several at once on the runtime's blocking pool, their results taken in order.
// Returns the verified manifest.
Result<release::BundleManifest> verify_installed_bundle(const std::filesystem::path& bundle_folder,
                                                        const std::filesystem::path& manifest_path,
                                                        std::string_view key_pem, std::string_view expected_purpose,
                                                        std::string_view expected_executable,
                                                        const std::optional<core::LaunchVerification>& verification,
                                                        const ProgressSink& progress, const CancellationToken& token);

// The check of a freshly sealed runtime bundle: `bundle_folder`'s own runtime-manifest.json with
// `key_pem`, the purpose and the loader it was sealed for, no launch verification settings and
// no progress; verify_installed_bundle's errors.
Status verify_sealed_bundle(const std::filesystem::path& bundle_folder, std::string_view key_pem,
                            std::string_view purpose, std::string_view executable, const CancellationToken& token);

// The check of a configured runtime bundle before a game starts through it: the launcher folder
// is the bundle, `runtime_manifest` (relative to it) its signed manifest, and `runtime_program`
// (absolute) the Wine program to start, which must be the one the manifest was sealed for; no
// launch verification settings and no progress. "Среда Wine должна лежать в папке лаунчера" for a
// program outside the launcher folder; verify_installed_bundle's errors, with the paths inside the
// launcher folder named relative to it ("runtime/lib/wine/extra.so"). Returns the manifest.
Result<release::BundleManifest> verify_runtime_bundle(const std::filesystem::path& launcher_folder,
                                                      std::string_view runtime_manifest,
                                                      const std::filesystem::path& runtime_program,
                                                      std::string_view key_pem, const CancellationToken& token);

// The modules that a runtime bundle's Wine carries as its own builtin ones: the files of its
// "x86_64-windows" and "i386-windows" folders, each named as Wine's module load order names it
// ("kernel32", "winex11.drv"), once.
std::vector<std::string> runtime_builtin_modules(const release::BundleManifest& manifest);

}  // namespace tarnell::client
