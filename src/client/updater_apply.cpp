// Applying a begun replacement transaction: each staged file is checked again and moved into
// place, each replaced or deleted file moved to the backup first; then the new index is stored
// and the journal committed. The checks run ahead on the blocking pool; the moves keep the
// journal's order on the calling thread.

#include <cerrno>
#include <unordered_map>
#include <unordered_set>

#include "client/blocking_jobs.hpp"
#include "client/read_buffers.hpp"
#include "client/updater_files.hpp"
#include "client/updater_inspection_files.hpp"
#include "client/updater_transaction.hpp"
#include "client/updater_tree.hpp"
#include "support/ascii.hpp"

namespace tarnell::client {
namespace {

Status not_cancelled(const CancellationToken& token) {
  if (token.is_cancelled()) return fail(cancelled_error());
  return {};
}

using ExpectedFiles = std::unordered_map<std::string_view, const ReleaseFileFacts*>;

// The staged file of `path`, open, flushed and checked against its release record, hashed
// through `buffer`.
Result<StagedFile> checked_staged_file(const core::FileHandle& client, const core::FileHandle& service,
                                       std::string_view path, const ExpectedFiles& expected,
                                       const ApplyRequest& request, std::span<char> buffer) {
  auto found = TARNELL_TRY(open_staged_file(client, service, path));
  if (!found) return fail(Error::from_os(ENOENT, staging_path(path)));
  TARNELL_TRY(not_cancelled(request.token));
  auto record = expected.find(path);
  if (record == expected.end()) return fail("Файл отсутствует в описи обновления");
  auto info = TARNELL_TRY(platform::stat_handle(found->file));
  if (info.size != record->second->size) return fail("Изменился размер подготовленного файла: " + std::string(path));
  // On the disk before it is checked, so that what is checked is what a crash leaves.
  TARNELL_TRY(platform::sync(found->file));
  auto digest = TARNELL_TRY(staged_file_digest(found->file, buffer, request.token));
  if (digest != record->second->sha256) return fail("Собранный файл не прошёл проверку: " + std::string(path));
  TARNELL_TRY(not_cancelled(request.token));
  return std::move(*found);
}

// Moves the entry's replaced or deleted file to the backup (on the disk before anything takes
// its name) and its checked staged file into place. That last rename only needs to be on the
// disk before the journal is committed, so its folder waits in `folders` for one flush with
// the others: a rollback copes with any of them lost.
Status apply_entry(const BegunTransaction& transaction, const Transaction::Entry& entry,
                   std::optional<StagedFile> staged, ClientFolders& folders) {
  const core::FileHandle& client = transaction.folder->client;
  const core::FileHandle& service = transaction.folder->service;
  // Moving the old file to the backup is the deletion of a deleted entry.
  if (entry.hadOriginal) {
    auto kept =
        move_file_beneath(client, service, entry.path, transaction_backup_path(transaction.record.id, entry.path),
                          {.create_folders = true, .replace = false, .ignore_missing_source = false}, &folders);
    if (!kept) return fail(error_at_path(std::move(kept).error(), entry.path));
  }
  if (staged) {
    auto placed = move_into_place(staged->file, staged->folder, staged->name, folders, entry.path, /*replace=*/false,
                                  FolderFlush::later);
    if (!placed) return fail(error_at_path(std::move(placed).error(), entry.path));
  }
  return {};
}

Result<ClientIndex> new_index(const BegunTransaction& transaction, const ExpectedFiles& expected,
                              const ApplyRequest& request) {
  const core::FileHandle& client = transaction.folder->client;
  const core::FileHandle& service = transaction.folder->service;
  ClientIndex index = TARNELL_TRY(read_client_index(service));
  // Deleted paths go in one pass over the index, in any ASCII letter case.
  std::unordered_set<std::string> deleted;
  for (const auto& entry : transaction.record.files)
    if (!entry.write) deleted.insert(ascii_lower(entry.path));
  if (!deleted.empty())
    std::erase_if(index.files, [&](const auto& item) { return deleted.contains(ascii_lower(item.first)); });
  IndexFilesEditor editor(index.files);
  for (const auto& entry : transaction.record.files) {
    if (!entry.write) continue;
    const ReleaseFileFacts& facts = *expected.at(entry.path);
    auto installed = core::open_file_beneath(client, service, entry.path, /*write=*/false);
    if (installed.kind == core::OpenOutcome::Absent) return fail("Установленный файл отсутствует");
    if (!installed.opened()) return fail(error_at_path(std::move(installed.error), entry.path));
    auto time = TARNELL_TRY(platform::last_write_time(installed.handle));
    editor.put(entry.path, make_index_entry(facts, time));
  }
  index.version = std::string(request.version);
  index.language = request.language;
  return index;
}

}  // namespace

Status apply_staged_files(BegunTransaction& transaction, const ApplyRequest& request) {
  if (!transaction.folder) return fail("Не открыта папка транзакции");
  ExpectedFiles expected;
  expected.reserve(request.files.size());
  for (const auto& file : request.files) expected.emplace(file.path, &file);
  ClientFolders folders(transaction.folder->client, transaction.folder->service);
  const auto& entries = transaction.record.files;
  const std::size_t total = entries.size();
  // Off the pool one check runs at a time, through the request's buffer; on it each check under
  // way has a buffer of its own.
  const bool alone = Runtime::current() == nullptr;
  ReadBuffers buffers;  // outlives the checks, which end inside the call below
  auto check = [&](std::size_t i) -> Result<std::optional<StagedFile>> {
    const auto& entry = entries[i];
    if (!entry.write) return std::optional<StagedFile>();
    TARNELL_TRY(not_cancelled(request.token));
    const core::FileHandle& client = transaction.folder->client;
    const core::FileHandle& service = transaction.folder->service;
    if (alone) return checked_staged_file(client, service, entry.path, expected, request, request.buffer);
    auto lease = buffers.take();
    return checked_staged_file(client, service, entry.path, expected, request, lease.span());
  };
  auto place = [&](std::size_t i, Result<std::optional<StagedFile>>& staged) -> Status {
    TARNELL_TRY(not_cancelled(request.token));
    if (!staged) return fail(std::move(staged).error());
    TARNELL_TRY(apply_entry(transaction, entries[i], std::move(*staged), folders));
    if (request.progress) request.progress(ApplyProgress{entries[i].path, i + 1, total});
    return {};
  };
  TARNELL_TRY(for_each_in_order<std::optional<StagedFile>>(total, inspection_window(), check, place));
  TARNELL_TRY(folders.flush_pending());
  TARNELL_TRY(not_cancelled(request.token));
  auto index = TARNELL_TRY(new_index(transaction, expected, request));
  TARNELL_TRY(not_cancelled(request.token));
  return commit_client_transaction(transaction, index);
}

Status commit_client_transaction(BegunTransaction& transaction, const ClientIndex& index) {
  if (!transaction.folder) return fail("Не открыта папка транзакции");
  const core::FileHandle& service = transaction.folder->service;
  TARNELL_TRY(write_client_index(index, service));
  transaction.record.committed = true;
  TARNELL_TRY(
      write_service_file_atomically(service, kTransactionJournalFile, serialize_transaction(transaction.record)));
  return finish_client_transaction(service);
}

}  // namespace tarnell::client
