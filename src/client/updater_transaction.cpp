// Beginning a replacement transaction and the rules of its journal.

#include "client/updater_transaction.hpp"

#include <climits>
#include <unordered_map>
#include <unordered_set>

#include "client/updater_files.hpp"
#include "client/updater_tree.hpp"
#include "core/paths.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

constexpr std::string_view kConflict = "Конфликт регистра или файла и каталога";

// The lowercase form of each prefix of `path` that ends at a segment boundary, the whole path
// last; `exact` gets the prefixes as spelled.
void prefixes_of(std::string_view path, std::vector<std::string_view>& exact, std::vector<std::string>& lowered) {
  exact.clear();
  lowered.clear();
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    exact.push_back(path.substr(0, slash));
  exact.push_back(path);
  // Lowering maps no character to "/" and "/" to itself, so the lowered whole path splits at
  // the same segments; one conversion per path instead of one per prefix.
  const std::string whole = unicode_lower(path);
  for (std::size_t slash = whole.find('/'); slash != std::string::npos; slash = whole.find('/', slash + 1))
    lowered.push_back(whole.substr(0, slash));
  lowered.push_back(whole);
  if (lowered.size() != exact.size()) {
    lowered.clear();
    for (auto prefix : exact) lowered.push_back(unicode_lower(prefix));
  }
}

// How the entries use one lowercase prefix.
struct PrefixUse {
  std::string_view text;               // as first spelled
  long whole = -1;                     // the entry whose whole path it is
  long first_write_folder = LONG_MAX;  // earliest written entry that has it as a folder
  long last_delete_folder = -1;        // latest deleted entry that has it as a folder
};

// A deleted path that a written path needs gone first: the deleted file is a folder of the
// written path (a file becomes a folder), or the written file is a folder of the deleted path
// (a folder becomes a file).
std::vector<Transaction::Entry> ordered_entries(std::span<const std::string> written,
                                                std::span<const std::string> deleted) {
  std::unordered_set<std::string> written_paths, written_folders;
  std::vector<std::string_view> exact;
  std::vector<std::string> lowered;
  for (const auto& path : written) {
    prefixes_of(path, exact, lowered);
    written_paths.insert(lowered.back());
    for (std::size_t i = 0; i + 1 < lowered.size(); ++i) written_folders.insert(lowered[i]);
  }
  std::vector<Transaction::Entry> first, rest;
  for (const auto& path : deleted) {
    prefixes_of(path, exact, lowered);
    bool conflicting = written_folders.contains(lowered.back());
    for (std::size_t i = 0; !conflicting && i + 1 < lowered.size(); ++i)
      conflicting = written_paths.contains(lowered[i]);
    (conflicting ? first : rest).push_back({path, false, false});
  }
  std::vector<Transaction::Entry> entries = std::move(first);
  entries.reserve(written.size() + deleted.size());
  for (const auto& path : written) entries.push_back({path, true, false});
  for (auto& entry : rest) entries.push_back(std::move(entry));
  return entries;
}

// Whether a file stands at the target now. For a written path a folder there counts as no file:
// the swap removes it when it holds nothing but folders (a folder that becomes a file).
Result<bool> original_exists(const core::FileHandle& client, const core::FileHandle& service, std::string_view path,
                             bool write) {
  auto parent = core::open_parent_beneath(client, service, path, /*create=*/false);
  if (!parent) {
    if (is_absent_path_error(parent.error())) return false;
    return fail(error_at_path(std::move(parent).error(), path));
  }
  auto there = platform::stat_at(parent->folder, parent->name);
  if (!there) return fail(error_at_path(std::move(there).error(), path));
  if (!*there) return false;
  if (write && (*there)->type == platform::FileType::directory) return false;
  auto file = core::open_beneath(parent->folder, parent->name, core::OpenOptions::reading());
  if (!file) {
    if (file.error().is_not_found()) return false;
    return fail(error_at_path(std::move(file).error(), path));
  }
  return true;
}

// `paths` gets the lowercase form of every entry's path.
Status check_prefixes(const Transaction& transaction, std::vector<std::string>& paths) {
  paths.clear();
  paths.reserve(transaction.files.size());
  std::unordered_map<std::string, PrefixUse> uses;
  uses.reserve(transaction.files.size() * 2);
  std::vector<std::string_view> exact;
  std::vector<std::string> lowered;
  for (std::size_t i = 0; i < transaction.files.size(); ++i) {
    const auto& entry = transaction.files[i];
    if (auto checked = core::validate_relative_path(entry.path); !checked)
      return fail(error_at_path(std::move(checked).error(), entry.path));
    prefixes_of(entry.path, exact, lowered);
    paths.push_back(lowered.back());
    for (std::size_t k = 0; k < exact.size(); ++k) {
      auto [use, made] = uses.try_emplace(std::move(lowered[k]));
      if (made) use->second.text = exact[k];
      if (use->second.text != exact[k]) return fail(error_at_path(Error(std::string(kConflict)), entry.path));
      const long index = static_cast<long>(i);
      if (k + 1 == exact.size()) {
        if (use->second.whole < 0) use->second.whole = index;  // a repeat is the next rule's
      } else if (entry.write) {
        use->second.first_write_folder = std::min(use->second.first_write_folder, index);
      } else {
        use->second.last_delete_folder = std::max(use->second.last_delete_folder, index);
      }
    }
  }
  // A path that is a file and a folder at once: allowed only between a deleted and a written
  // side, the deleted side first.
  for (std::size_t i = 0; i < transaction.files.size(); ++i) {
    const auto& entry = transaction.files[i];
    const PrefixUse& use = uses.at(paths[i]);
    if (use.whole != static_cast<long>(i)) continue;
    const bool writes_below = use.first_write_folder != LONG_MAX;
    const bool deletes_below = use.last_delete_folder >= 0;
    const bool clash = entry.write ? writes_below || (deletes_below && use.last_delete_folder > use.whole)
                                   : deletes_below || (writes_below && use.first_write_folder < use.whole);
    if (clash) return fail(error_at_path(Error(std::string(kConflict)), entry.path));
  }
  return {};
}

}  // namespace

bool is_transaction_id(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}

Error error_at_path(Error error, std::string_view path) {
  error.message += ": ";
  error.message += path;
  return error;
}

std::string transaction_backup_path(std::string_view id, std::string_view path) {
  std::string out(kServiceFolderName);
  out += '/';
  out += kTransactionsFolder;
  out += '/';
  out += id;
  out += '/';
  out += path;
  return out;
}

Status validate_client_transaction(const Transaction& transaction, const std::filesystem::path& client_root,
                                   const std::optional<std::filesystem::path>& launcher_folder) {
  if (transaction.format != 1 || !is_transaction_id(transaction.id) || transaction.files.size() > kMaxJournalFiles)
    return fail("Некорректный журнал замены");
  TARNELL_TRY(validate_client_index(transaction.previous));
  for (const auto& entry : transaction.files) {
    if (auto checked = core::check_update_target(client_root, std::span(&entry.path, 1), launcher_folder); !checked)
      return fail(error_at_path(std::move(checked).error(), entry.path));
  }
  std::vector<std::string> lowered;
  TARNELL_TRY(check_prefixes(transaction, lowered));
  std::unordered_set<std::string_view> seen;
  seen.reserve(transaction.files.size());
  for (std::size_t i = 0; i < transaction.files.size(); ++i) {
    const auto& entry = transaction.files[i];
    if (!seen.insert(lowered[i]).second) return fail(error_at_path(Error("Повторный путь транзакции"), entry.path));
    if (auto backup = core::safe_join(client_root, transaction_backup_path(transaction.id, entry.path)); !backup)
      return fail(error_at_path(std::move(backup).error(), entry.path));
  }
  return {};
}

Result<BegunTransaction> begin_client_transaction(const std::filesystem::path& client_root,
                                                  std::span<const std::string> written,
                                                  std::span<const std::string> deleted,
                                                  const std::optional<std::filesystem::path>& launcher_folder,
                                                  const UpdateLock& lock) {
  if (lock.mode() != UpdateLockMode::exclusive) return fail("Нужна исключительная блокировка папки клиента");
  // The rules below read the path text; it must still lead to the folders the lock holds.
  TARNELL_TRY(check_service_folder_in_place(lock.folder()));
  const core::FileHandle& client = lock.client();
  const core::FileHandle& service = lock.service();
  if (TARNELL_TRY(transaction_journal_exists(service))) return fail("Предыдущая транзакция не восстановлена");

  Transaction record;
  record.files = ordered_entries(written, deleted);
  record.previous = TARNELL_TRY(read_client_index(service));
  record.id = random_hex_token();
  record.format = 1;
  record.committed = false;
  TARNELL_TRY(validate_client_transaction(record, client_root, launcher_folder));
  for (auto& entry : record.files)
    entry.hadOriginal = TARNELL_TRY(original_exists(client, service, entry.path, entry.write));

  // The journal counts only once ".tarnell" itself is on the disk as an entry of the client.
  TARNELL_TRY(platform::sync(client));
  TARNELL_TRY(write_service_file_atomically(service, kTransactionJournalFile, serialize_transaction(record)));
  return BegunTransaction{std::move(record), lock.shared_folder(), client_root, launcher_folder};
}

}  // namespace tarnell::client
