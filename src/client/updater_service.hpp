#pragma once
// The client's service folder ".tarnell" inside a game-client folder: reached through folder
// handles held from "/" down, never through a link, and the capped reading of its files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/paths_beneath.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::string_view kServiceFolderName = ".tarnell";
inline constexpr std::string_view kUpdateLockFile = "update.lock";
inline constexpr std::string_view kClientIndexFile = "state.json";
inline constexpr std::string_view kDownloadJournalFile = "update.json";
inline constexpr std::string_view kTransactionJournalFile = "apply.json";
inline constexpr std::string_view kTransactionsFolder = "transactions";
inline constexpr std::string_view kCrashReportsFolder = "crash-reports";
inline constexpr std::uint64_t kServiceFileCap = 67'108'864;  // 64 MiB

// One opened client folder path. Every folder from "/" down to `.tarnell` is held open, each
// opened beneath the one before it without following a link, so the handles name the very
// folders that were checked. Moving a folder does not touch what the handles name; every later
// open, rename and removal goes beneath `client` or `service`, so a link planted on the path
// afterwards is never followed. `check_service_folder_in_place` tells whether the path text
// still leads to these folders.
struct ServiceFolder {
  std::vector<core::FileHandle> ancestors;  // "/" first, down to the client folder's parent
  std::vector<std::string> names;           // names[i]: the next folder's name in ancestors[i]
  core::FileHandle client;                  // the client folder itself
  core::FileHandle service;                 // ".tarnell" beneath it
};

// Opens the service folder of `client_root` (an absolute path without ".."). With `create`
// clear, a missing folder anywhere on the path or a missing ".tarnell" yields nothing and
// nothing is made; with it set, the missing folders and ".tarnell" are created. A link anywhere
// on the path fails with "Ссылки и junction не поддерживаются".
Result<std::optional<ServiceFolder>> open_client_service_folder(const std::filesystem::path& client_root, bool create);

// Whether every name on the opened path still leads to the held folder (a link there fails
// with the link error, a moved or replaced folder with "Папка клиента перемещена или
// заменена"). For callers that hand the path text to someone else, such as the game.
Status check_service_folder_in_place(const ServiceFolder& folder);

// Refuses a client folder whose ".tarnell" would lie inside `launcher_folder` or contain it
// ("Метаданные игры пересекаются с лаунчером"); always succeeds without a launcher folder.
Status check_service_folder_apart_from_launcher(const std::filesystem::path& client_root,
                                                const std::optional<std::filesystem::path>& launcher_folder);

// The bytes of `name` in the service folder, nothing when it is absent; over 64 MiB is
// "Служебный файл слишком большой". A link or a hard-linked file at the name is an error.
Result<std::optional<std::string>> read_service_file(const core::FileHandle& service, std::string_view name);

// Whether "apply.json" is present (read through the cap, not parsed).
Result<bool> transaction_journal_exists(const core::FileHandle& service);

}  // namespace tarnell::client
