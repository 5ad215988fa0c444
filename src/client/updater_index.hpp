#pragma once
// The client index "state.json" of a client's service folder: what was installed, with enough of
// each file's state to skip re-hashing unchanged files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "client/updater_service.hpp"
#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::client {

inline constexpr std::string_view kClientIndexFile = "state.json";
inline constexpr std::size_t kMaxIndexFiles = 200'000;

struct IndexEntry {
  std::uint64_t size = 0;
  std::int64_t modified = 0;  // 100 ns intervals since 0001-01-01 UTC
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

// format 1, every rule of a stored index; the first breach is returned.
Status validate_client_index(const ClientIndex& index);

// "state.json" of the service folder. An absent, unreadable-as-JSON or invalid index is the
// empty index; only a failure to read the file is an error.
Result<ClientIndex> read_client_index(const core::FileHandle& service);

// The index of a client folder for start-up and status: nothing is created; without a client
// folder or service folder it is the empty index.
Result<ClientIndex> open_client_index(const std::filesystem::path& client_root);

}  // namespace tarnell::client

template <>
struct tarnell::json::Record<tarnell::client::IndexEntry> {
  using T = tarnell::client::IndexEntry;
  static constexpr std::string_view name = "IndexEntry";
  static constexpr bool strict = false;
  static constexpr auto members =
      std::tuple{json::required("size", &T::size), json::required("modified", &T::modified),
                 json::required("sha256", &T::sha256), json::member("chunkSizes", &T::chunkSizes),
                 json::member("languageMask", &T::languageMask), json::member("unknownLanguage", &T::unknownLanguage)};
};

template <>
struct tarnell::json::Record<tarnell::client::ClientIndex> {
  using T = tarnell::client::ClientIndex;
  static constexpr std::string_view name = "ClientIndex";
  static constexpr bool strict = false;
  static constexpr auto members = std::tuple{json::required("format", &T::format), json::member("version", &T::version),
                                             json::required("files", &T::files), json::member("language", &T::language)};
};
