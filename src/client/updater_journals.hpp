#pragma once
// The two journals of a client's service folder: the download journal "update.json" (which
// files an unfinished download is staging) and the replacement journal "apply.json" (which
// files a replacement transaction is swapping), with their writers, readers and the clearing
// of a download journal together with its staging files.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "client/updater_index.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::client {

inline constexpr std::size_t kMaxJournalFiles = 100'000;

// "update.json": the release version being downloaded and the relative paths being staged,
// each as "<path>.qvpart" beside its target. `done` is always written empty and never used.
struct Journal {
  std::string version;
  std::vector<std::string> files;
  std::vector<std::string> done;

  bool operator==(const Journal&) const = default;
};

// "apply.json": one replacement transaction. Its own rules are the transaction's to check.
struct Transaction {
  struct Entry {
    std::string path;          // relative path of the target in the client folder
    bool write = false;        // true: a staged file replaces or creates it; false: it is deleted
    bool hadOriginal = false;  // a file was there at the begin; it goes to the backup first

    bool operator==(const Entry&) const = default;
  };

  std::uint32_t format = 1;
  std::string id;  // 32 hex; names the backup folder in "transactions"
  bool committed = false;
  ClientIndex previous;  // the index before the transaction (the empty index when there was none)
  std::vector<Entry> files;

  bool operator==(const Transaction&) const = default;
};

// Compact JSON in declaration order; the journal writer always writes `done` empty.
std::string serialize_journal(std::string_view version, std::span<const std::string> files);
std::string serialize_transaction(const Transaction& transaction);

// Strict readers (the JSON reader's errors); whitespace only after the value.
Result<Journal> parse_journal(std::string_view bytes);
Result<Transaction> parse_transaction(std::string_view bytes);

// Removes the staging files that "update.json" names (beside their targets, and displaced ones
// in ".tarnell/staging"), then "update.json" itself, beneath the handles of a held exclusive
// lock. Absent journal: nothing to do. Refused and left in place:
// an unreadable journal (the reader's error), more than 100,000 files ("Журнал загрузки
// слишком большой"), a path that an update may not touch (check_update_target). Kept: the
// staging file of a "WindowsInfo.ini" and of every path whose full lowercase form is in `keep`.
// A file that cannot be removed is "Не удалось убрать незавершённый файл обновления" with the
// cause, and the journal stays.
Status clear_download_journal(const std::filesystem::path& client_root,
                              const std::optional<std::filesystem::path>& launcher_folder,
                              const std::set<std::string>& keep, const core::FileHandle& client,
                              const core::FileHandle& service);

// The download journal of a new download of `files` (release version `version`): the staging
// files that the stored journal names and `files` no longer plan are removed while that journal
// still names them, and only then is "update.json" replaced by the new journal in one rename. So
// at every moment, a crash included, each staging file on the disk is named by the journal that
// is there. The stored journal's refusals are those of clear_download_journal.
Status replace_download_journal(const std::filesystem::path& client_root,
                                const std::optional<std::filesystem::path>& launcher_folder, std::string_view version,
                                std::span<const std::string> files, const core::FileHandle& client,
                                const core::FileHandle& service);

}  // namespace tarnell::client

template <>
struct tarnell::json::Record<tarnell::client::Journal> {
  using T = tarnell::client::Journal;
  static constexpr std::string_view name = "Journal";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{json::required("version", &T::version), json::required("files", &T::files),
                                             json::member("done", &T::done)};
};

template <>
struct tarnell::json::Record<tarnell::client::Transaction::Entry> {
  using T = tarnell::client::Transaction::Entry;
  static constexpr std::string_view name = "Entry";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{json::required("path", &T::path), json::required("write", &T::write),
                                             json::required("hadOriginal", &T::hadOriginal)};
};

template <>
struct tarnell::json::Record<tarnell::client::Transaction> {
  using T = tarnell::client::Transaction;
  static constexpr std::string_view name = "Transaction";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{
      json::required("format", &T::format), json::required("id", &T::id), json::required("committed", &T::committed),
      json::required("previous", &T::previous), json::required("files", &T::files)};
};
