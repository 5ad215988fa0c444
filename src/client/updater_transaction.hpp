#pragma once
// The replacement transaction: the staged files of an update are swapped into the client folder
// under the journal "apply.json", so that a crash, power cut or cancellation at any moment leaves
// a state that the next start completes (journal committed) or undoes (not committed). Every
// step that recovery relies on is on the disk before the next one starts.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/updater_index.hpp"
#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "client/updater_staging.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// A begun transaction: the journal as stored, and the folders of the held exclusive lock that
// every step works beneath.
struct BegunTransaction {
  Transaction record;
  std::shared_ptr<const ServiceFolder> folder;
  std::filesystem::path client_root;
  std::optional<std::filesystem::path> launcher_folder;
};

// Exactly 32 characters of 0-9, a-f or A-F: a transaction id, and the name of its backup folder.
bool is_transaction_id(std::string_view text);

// `error` with ": " and the path it is about added to its message.
Error error_at_path(Error error, std::string_view path);

// Where a replaced or deleted file waits until the transaction ends.
std::string transaction_backup_path(std::string_view id, std::string_view path);

// Stores the journal of a swap of `written` (staged files to move in) and `deleted` paths, with
// what each target holds now and the index as it is, before anything outside ".tarnell" is
// touched. A deleted path that a written path turns into a folder, or the reverse, comes first
// in the journal, so that the old entry is gone before the new one is placed (and comes back
// after it on a rollback). A journal left behind: "Предыдущая транзакция не восстановлена".
Result<BegunTransaction> begin_client_transaction(const std::filesystem::path& client_root,
                                                  std::span<const std::string> written,
                                                  std::span<const std::string> deleted,
                                                  const std::optional<std::filesystem::path>& launcher_folder,
                                                  const UpdateLock& lock);

struct ApplyProgress {
  std::string_view path;  // the entry just done
  std::size_t done = 0;   // entries done, this one included
  std::size_t total = 0;  // entries in the journal
};

struct ApplyRequest {
  std::span<const ReleaseFileFacts> files;  // the release records of the written paths
  std::string_view version;                 // recorded in the new index
  std::optional<std::uint8_t> language;     // likewise
  CancellationToken token;
  std::function<void(const ApplyProgress&)> progress;  // may be empty; phase "apply"
  // Staged files are hashed through it when the checks run on the calling thread; on the
  // blocking pool each check under way reads through a buffer of its own (kReadBufferBytes).
  std::span<char> buffer;
};

// Checks every staged file again (size, then flush, then SHA-256; spread over the blocking pool
// ahead of the moves), moves each replaced or deleted file to the backup, moves each staged file
// into place in the journal's order, flushes the folders of those renames once, indexes the
// written files and commits. On an error the journal stays uncommitted: the caller runs recover_client_transaction.
Status apply_staged_files(BegunTransaction& transaction, const ApplyRequest& request);

// Stores the new index, marks the journal committed and finishes.
Status commit_client_transaction(BegunTransaction& transaction, const ClientIndex& index);

// Completes or undoes a journal left behind, beneath the handles of a held exclusive lock: a
// committed one is finished, another is rolled back entry by entry in reverse order, its
// `previous` index stored and then finished. A journal that cannot be read, fails validation or
// cannot be rolled back stays, and launches stay refused; the error names the path that failed.
Status recover_client_transaction(const std::filesystem::path& client_root,
                                  const std::optional<std::filesystem::path>& launcher_folder,
                                  const core::FileHandle& client, const core::FileHandle& service);

// The rules of a journal: format, id and size ("Некорректный журнал замены"), its previous index,
// every path (the update-target rules), conflicts ("Конфликт регистра или файла и каталога": two
// spellings of one folder, or a path that is both a file and a folder, unless a deleted file
// becomes a folder of written ones, or deleted files leave the folder that a written file
// becomes, with the deletion first), repeats ("Повторный путь транзакции") and backup paths.
// Errors about one entry end with ": " and its path.
Status validate_client_transaction(const Transaction& transaction, const std::filesystem::path& client_root,
                                   const std::optional<std::filesystem::path>& launcher_folder);

// Deletes "apply.json" and then the backups (a failure of the purge is dropped).
Status finish_client_transaction(const core::FileHandle& service);

// Deletes every backup folder (32 hex characters) in "transactions"; one that fails is left for
// the next time. Other entries stay. Only a failure to list "transactions" is an error.
Status purge_transaction_backups(const core::FileHandle& service);

// Ends an unfinished update that the player gave up: under the exclusive lock, recovery, then the
// download journal is cleared with every staging file. Without a service folder nothing is done.
Status discard_unfinished_client_update(const std::filesystem::path& client_root,
                                        const std::optional<std::filesystem::path>& launcher_folder);

}  // namespace tarnell::client
