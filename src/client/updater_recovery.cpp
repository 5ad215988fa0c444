// Ending a replacement transaction: finishing a committed journal, rolling back one that was not
// committed, purging backups, and discarding an unfinished update altogether.

#include "client/updater_files.hpp"
#include "client/updater_transaction.hpp"
#include "client/updater_tree.hpp"

namespace tarnell::client {
namespace {

// Puts the backup of `path` back over whatever the transaction left there. No backup: the entry
// was never applied, or was restored already.
Status restore_original(const core::FileHandle& client, const core::FileHandle& service, std::string_view id,
                        std::string_view path, ClientFolders& folders) {
  const std::string backup = transaction_backup_path(id, path);
  auto parent = core::open_parent_beneath(client, service, backup, /*create=*/false);
  if (!parent) {
    if (is_absent_path_error(parent.error())) return {};
    return fail(std::move(parent).error());
  }
  auto file = core::open_beneath(parent->folder, parent->name, core::OpenOptions::reading());
  if (!file) {
    if (file.error().is_not_found()) return {};
    return fail(std::move(file).error());
  }
  return move_into_place(*file, parent->folder, parent->name, folders, path, /*replace=*/true);
}

// Removes a file that the transaction placed where there was none. A folder there is the old
// folder that the file never replaced.
Status remove_placed_file(const core::FileHandle& client, const core::FileHandle& service, std::string_view path) {
  auto removed = [&]() -> Status {
    auto parent = core::open_parent_beneath(client, service, path, /*create=*/false);
    if (!parent) {
      if (is_absent_path_error(parent.error())) return {};
      return fail(std::move(parent).error());
    }
    auto there = TARNELL_TRY(platform::stat_at(parent->folder, parent->name));
    if (!there || there->type == platform::FileType::directory) return {};
    return remove_file_beneath(client, service, path);
  }();
  if (!removed)
    return fail(Error::wrap("Не удалось убрать незавершённый файл обновления: " + std::string(path),
                            std::move(removed).error()));
  return {};
}

Status roll_back(const Transaction& record, const core::FileHandle& client, const core::FileHandle& service) {
  ClientFolders folders(client, service);
  for (auto entry = record.files.rbegin(); entry != record.files.rend(); ++entry) {
    if (entry->hadOriginal) {
      if (auto restored = restore_original(client, service, record.id, entry->path, folders); !restored)
        return fail(error_at_path(std::move(restored).error(), entry->path));
    } else if (entry->write) {
      TARNELL_TRY(remove_placed_file(client, service, entry->path));
    }
  }
  return {};
}

}  // namespace

Status recover_client_transaction(const std::filesystem::path& client_root,
                                  const std::optional<std::filesystem::path>& launcher_folder,
                                  const core::FileHandle& client, const core::FileHandle& service) {
  // Writes of service files that a crash cut short; dropped on failure, like the purge.
  (void)remove_leftover_temporaries(service);
  auto bytes = TARNELL_TRY(read_service_file(service, kTransactionJournalFile));
  if (!bytes) {
    (void)purge_transaction_backups(service);
    return {};
  }
  auto record = TARNELL_TRY(parse_transaction(*bytes));
  TARNELL_TRY(validate_client_transaction(record, client_root, launcher_folder));
  if (record.committed) return finish_client_transaction(service);
  TARNELL_TRY(roll_back(record, client, service));
  TARNELL_TRY(write_client_index(record.previous, service));
  return finish_client_transaction(service);
}

Status finish_client_transaction(const core::FileHandle& service) {
  auto journal = core::open_beneath(service, kTransactionJournalFile, core::OpenOptions::reading());
  if (journal) {
    TARNELL_TRY(delete_by_handle(*journal, service, kTransactionJournalFile));
  } else if (!journal.error().is_not_found()) {
    return fail(std::move(journal).error());
  }
  (void)purge_transaction_backups(service);
  return {};
}

Status purge_transaction_backups(const core::FileHandle& service) {
  auto folder = core::open_beneath(service, kTransactionsFolder, core::OpenOptions::folder());
  if (!folder) {
    if (folder.error().is_not_found()) return {};
    return fail(std::move(folder).error());
  }
  auto entries = TARNELL_TRY(list_directory_by_handle(*folder));
  for (const auto& entry : entries) {
    if (entry.type != platform::FileType::directory || !is_transaction_id(entry.name)) continue;
    auto backup = core::open_beneath(*folder, entry.name, core::OpenOptions::folder());
    if (!backup || !remove_tree_by_handle(*backup, 0)) continue;
    (void)delete_by_handle(*backup, *folder, entry.name, FolderFlush::later);
  }
  // Nothing relies on the purge being on the disk; one flush keeps leftovers few after a crash.
  (void)platform::sync(*folder);
  return {};
}

Status discard_unfinished_client_update(const std::filesystem::path& client_root,
                                        const std::optional<std::filesystem::path>& launcher_folder) {
  TARNELL_TRY(check_service_folder_apart_from_launcher(client_root, launcher_folder));
  {
    auto existing = TARNELL_TRY(open_client_service_folder(client_root, /*create=*/false));
    if (!existing) return {};
  }
  auto lock = TARNELL_TRY(lock_client_update_exclusive(client_root));
  TARNELL_TRY(recover_client_transaction(client_root, launcher_folder, lock.client(), lock.service()));
  return clear_download_journal(client_root, launcher_folder, {}, lock.client(), lock.service());
}

}  // namespace tarnell::client
