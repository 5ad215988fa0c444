/*
 * Turns the two journals into JSON and back, and removes the staging files that a stored download
 * journal names. Clearing and replacing share one helper, which reads and checks the journal and
 * then deletes the files that are not to be kept. Its callers touch the journal only after it
 * succeeds: one deletes it, the other overwrites it. A failure halfway therefore leaves a journal
 * that still names what remains.
 */
#include "client/updater_journals.hpp"

#include "client/client_file_classes.hpp"
#include "client/updater_files.hpp"
#include "client/updater_staging.hpp"
#include "support/json_writer.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

Status removed_or_failed(Status removal) {
  if (!removal) return fail(Error::wrap("Не удалось убрать незавершённый файл обновления", std::move(removal).error()));
  return {};
}

}  // namespace

std::string serialize_journal(std::string_view version, std::span<const std::string> files) {
  return json::to_text(Journal{std::string(version), {files.begin(), files.end()}, {}});
}

std::string serialize_transaction(const Transaction& transaction) { return json::to_text(transaction); }

Result<Journal> parse_journal(std::string_view bytes) { return json::parse<Journal>(bytes); }

Result<Transaction> parse_transaction(std::string_view bytes) { return json::parse<Transaction>(bytes); }

namespace {

// Removes the staging files that the stored journal names and `keep` does not (see
// clear_download_journal); the journal itself stays. Whether there was a journal.
Result<bool> remove_unkept_staging_files(const std::filesystem::path& client_root,
                                         const std::optional<std::filesystem::path>& launcher_folder,
                                         const std::set<std::string>& keep, const core::FileHandle& client,
                                         const core::FileHandle& service) {
  auto bytes = TARNELL_TRY(read_service_file(service, kDownloadJournalFile));
  if (!bytes) return false;
  auto journal = TARNELL_TRY(parse_journal(*bytes));
  // The size and path checks cover the whole list before the first removal, so a refused journal
  // costs no file. Exactly 100,000 entries still pass.
  if (journal.files.size() > kMaxJournalFiles) return fail("Журнал загрузки слишком большой");
  TARNELL_TRY(core::check_update_target(client_root, journal.files, launcher_folder));
  for (const auto& path : journal.files) {
    // `keep` must hold lowercase forms: "Data/A.bin" in the journal is matched by "data/a.bin".
    if (is_windows_info_ini(path) || keep.contains(unicode_lower(path))) continue;
    // The journal does not say which of the two places holds the staging file, so both are
    // cleared.
    TARNELL_TRY(removed_or_failed(remove_file_beneath(client, service, staging_path(path))));
    TARNELL_TRY(removed_or_failed(remove_file_beneath(client, service, displaced_staging_path(path))));
  }
  return true;
}

}  // namespace

Status clear_download_journal(const std::filesystem::path& client_root,
                              const std::optional<std::filesystem::path>& launcher_folder,
                              const std::set<std::string>& keep, const core::FileHandle& client,
                              const core::FileHandle& service) {
  if (!TARNELL_TRY(remove_unkept_staging_files(client_root, launcher_folder, keep, client, service))) return {};
  // Relative to the client folder, hence the service folder's name in front.
  const std::string journal_path = std::string(kServiceFolderName) + "/" + std::string(kDownloadJournalFile);
  return removed_or_failed(remove_file_beneath(client, service, journal_path));
}

Status replace_download_journal(const std::filesystem::path& client_root,
                                const std::optional<std::filesystem::path>& launcher_folder, std::string_view version,
                                std::span<const std::string> files, const core::FileHandle& client,
                                const core::FileHandle& service) {
  // If the stored journal names a and b and the new download b and c, only a's staging files go; b
  // keeps what it has already staged.
  std::set<std::string> keep;
  for (const auto& path : files) keep.insert(unicode_lower(path));
  // Whether a journal was there does not matter here, as the new one is written in both cases;
  // only an error stops the replacement.
  TARNELL_TRY(remove_unkept_staging_files(client_root, launcher_folder, keep, client, service));
  return write_service_file_atomically(service, kDownloadJournalFile, serialize_journal(version, files));
}

}  // namespace tarnell::client
