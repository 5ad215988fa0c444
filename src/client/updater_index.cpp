/*
 * Turns last-write times into index times, and checks, loads, stores and edits the client index.
 * Reading and writing share validate_client_index, but a stored index that fails it reads as
 * empty, while writing one fails before the stored file is touched. Both ways of putting an entry
 * keep one key per lowercase form when they change the map.
 */
#include "client/updater_index.hpp"

#include <limits>
#include <set>

#include "client/updater_files.hpp"
#include "core/paths.hpp"
#include "support/hex.hpp"
#include "support/json_writer.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

constexpr std::uint64_t kMaxEntrySize = (std::uint64_t{1} << 63) - 1;
constexpr std::int64_t kIntervalsPerSecond = 10'000'000;

}  // namespace

std::optional<std::int64_t> index_time(platform::FileTime time) {
  // Taking one second off the quotient leaves room for the fraction, so the sum in the return
  // below cannot overflow.
  constexpr std::int64_t kLastSecond =
      (std::numeric_limits<std::int64_t>::max() - kIndexTimeAtUnixEpoch) / kIntervalsPerSecond - 1;
  if (time.seconds < 0 || time.seconds > kLastSecond || time.nanoseconds >= 1'000'000'000) return std::nullopt;
  // Division drops what is below 100 ns: 1 s and 250 ns gives the epoch value plus 10,000,002.
  return kIndexTimeAtUnixEpoch + time.seconds * kIntervalsPerSecond + time.nanoseconds / 100;
}

std::int64_t index_modified(platform::FileTime time) { return index_time(time).value_or(kModifiedUnknown); }

bool modified_matches(std::int64_t recorded, platform::FileTime current) {
  auto now = index_time(current);
  // A recorded kModifiedUnknown matches nothing, since index times start at kIndexTimeAtUnixEpoch,
  // far above 0.
  return now && *now == recorded;
}

Status validate_client_index(const ClientIndex& index) {
  if (index.format != 1 || index.files.size() > kMaxIndexFiles) return fail("Некорректный индекс");
  std::set<std::string> lowered;
  for (const auto& [path, entry] : index.files) {
    TARNELL_TRY(core::validate_relative_path(path));
    // The set holds lowercase forms, so "Data/a" and "data/A" in one index are refused as
    // duplicates.
    if (!lowered.insert(unicode_lower(path)).second || !is_lower_hex(entry.sha256, 64) || entry.size > kMaxEntrySize)
      return fail("Некорректная запись индекса");
  }
  return {};
}

std::string serialize_client_index(const ClientIndex& index) { return json::to_text(index); }

Result<ClientIndex> read_client_index(const core::FileHandle& service) {
  auto bytes = TARNELL_TRY(read_service_file(service, kClientIndexFile));
  if (!bytes) return ClientIndex{};
  auto parsed = json::parse<ClientIndex>(*bytes);
  // An empty index has no version, so the inspection does not treat the client as current.
  if (!parsed || !validate_client_index(*parsed)) return ClientIndex{};
  return std::move(*parsed);
}

Status write_client_index(const ClientIndex& index, const core::FileHandle& service) {
  TARNELL_TRY(validate_client_index(index));
  return write_service_file_atomically(service, kClientIndexFile, serialize_client_index(index));
}

Result<ClientIndex> open_client_index(const std::filesystem::path& client_root) {
  auto folder = TARNELL_TRY(open_client_service_folder(client_root, /*create=*/false));
  if (!folder) return ClientIndex{};
  return read_client_index(folder->service);
}

bool put_index_entry(std::map<std::string, IndexEntry>& files, std::string_view path, IndexEntry entry) {
  auto same = files.find(std::string(path));
  if (same != files.end() && same->second == entry) return false;
  const std::string lowered = unicode_lower(path);
  // Spellings that differ only in case must go first, or the map would hold two keys that
  // validation refuses together.
  std::erase_if(files, [&](const auto& item) { return unicode_lower(item.first) == lowered; });
  files.insert_or_assign(std::string(path), std::move(entry));
  return true;
}

IndexFilesEditor::IndexFilesEditor(std::map<std::string, IndexEntry>& files) : files_(files) {
  lowered_.reserve(files.size());
  for (const auto& item : files) lowered_.emplace(unicode_lower(item.first), item.first);
}

bool IndexFilesEditor::put(std::string_view path, IndexEntry entry) {
  std::string key(path);
  auto same = files_.find(key);
  if (same != files_.end() && same->second == entry) return false;
  std::string lowered = unicode_lower(path);
  // The map handed to the constructor may hold several spellings of one path, hence a range. Their
  // keys are erased from files_ while lowered_ still names them; then the single new spelling goes
  // into both.
  auto [begin, end] = lowered_.equal_range(lowered);
  for (auto it = begin; it != end; ++it) files_.erase(it->second);
  lowered_.erase(begin, end);
  lowered_.emplace(std::move(lowered), key);
  files_.insert_or_assign(std::move(key), std::move(entry));
  return true;
}

}  // namespace tarnell::client
