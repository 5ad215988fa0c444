#pragma once
// The client index "state.json" of a client's service folder: what was installed, with enough of
// each file's state to skip re-hashing unchanged files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "client/updater_service.hpp"
#include "platform/files.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::client {

inline constexpr std::size_t kMaxIndexFiles = 200'000;

// `modified` counts 100 ns intervals since 0001-01-01 00:00 UTC; 1970-01-01 00:00 UTC is this.
inline constexpr std::int64_t kIndexTimeAtUnixEpoch = 621'355'968'000'000'000;
// What is recorded for a file whose last-write time has no index time (before 1970): it is
// below every index time a file can have, so such a file never takes the fast path and is
// always hashed.
inline constexpr std::int64_t kModifiedUnknown = 0;

struct IndexEntry {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // index time (above), or kModifiedUnknown
  std::string sha256;         // 64 lowercase hex
  std::optional<std::vector<std::uint64_t>> chunkSizes;
  std::uint64_t languageMask = 0;
  bool unknownLanguage = false;

  bool operator==(const IndexEntry&) const = default;
};

struct ClientIndex {
  std::uint32_t format = 1;
  std::optional<std::string> version;
  std::map<std::string, IndexEntry> files;  // relative path -> entry, byte order
  std::optional<std::uint8_t> language;

  bool operator==(const ClientIndex&) const = default;
};

// The index time of a last-write time; none before 1970-01-01 (or past the year 29,000).
std::optional<std::int64_t> index_time(platform::FileTime time);
// The `modified` value to record: the index time, or kModifiedUnknown when there is none.
std::int64_t index_modified(platform::FileTime time);
// Whether a recorded `modified` stands for the file's current last-write time; never for a
// time without an index time.
bool modified_matches(std::int64_t recorded, platform::FileTime current);

// format 1, every rule of a stored index; the first breach is returned.
Status validate_client_index(const ClientIndex& index);

// Compact JSON, keys in declaration order, files in byte order of their paths, absent values
// as null.
std::string serialize_client_index(const ClientIndex& index);

// "state.json" of the service folder. An absent, unreadable-as-JSON or invalid index is the
// empty index; only a failure to read the file is an error.
Result<ClientIndex> read_client_index(const core::FileHandle& service);

// Validates the index ("Некорректный индекс", "Некорректная запись индекса", a path's own
// error) and stores it as "state.json" (write_service_file_atomically).
Status write_client_index(const ClientIndex& index, const core::FileHandle& service);

// The index of a client folder for start-up and status: nothing is created; without a client
// folder or service folder it is the empty index.
Result<ClientIndex> open_client_index(const std::filesystem::path& client_root);

// Records `entry` under `path`: false, and nothing changed, when exactly that path already holds
// an equal entry; otherwise every key equal to `path` after full lowercase conversion is removed
// and the entry stored under `path`. Looks at every key: for a loop, use IndexFilesEditor.
bool put_index_entry(std::map<std::string, IndexEntry>& files, std::string_view path, IndexEntry entry);

// put_index_entry for many files: keeps the lowercase form of every key, so each put is a
// look-up rather than a pass over the map. While it lives, change the map only through it.
class IndexFilesEditor {
 public:
  explicit IndexFilesEditor(std::map<std::string, IndexEntry>& files);
  bool put(std::string_view path, IndexEntry entry);

 private:
  std::map<std::string, IndexEntry>& files_;
  std::unordered_multimap<std::string, std::string> lowered_;  // lowercase form -> key
};

}  // namespace tarnell::client

template <>
struct tarnell::json::Record<tarnell::client::IndexEntry> {
  using T = tarnell::client::IndexEntry;
  static constexpr std::string_view name = "IndexEntry";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{json::required("size", &T::size),
                                             json::required("modified", &T::modified),
                                             json::required("sha256", &T::sha256),
                                             json::member("chunkSizes", &T::chunkSizes),
                                             json::member("languageMask", &T::languageMask),
                                             json::member("unknownLanguage", &T::unknownLanguage)};
};

template <>
struct tarnell::json::Record<tarnell::client::ClientIndex> {
  using T = tarnell::client::ClientIndex;
  static constexpr std::string_view name = "ClientIndex";
  static constexpr bool strict = false;
  static constexpr auto members =
      std::tuple{json::required("format", &T::format), json::member("version", &T::version),
                 json::required("files", &T::files), json::member("language", &T::language)};
};
