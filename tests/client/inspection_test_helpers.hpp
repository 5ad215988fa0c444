#pragma once
// Client folders for inspection tests: a release built from real file contents (each file cut
// into blocks of chosen sizes), the files laid out in a temporary client folder, a client index
// written beside them, and a look at the tree as it lies on the disk.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/updater_index.hpp"
#include "client/updater_inspection.hpp"
#include "common/temp_dir.hpp"
#include "release/release_manifest.hpp"

namespace tarnell::test {

// `size` pseudo-random bytes, the same for the same seed.
std::string random_bytes_of(std::size_t size, std::uint64_t seed);

// The content-defined blocks of `bytes`, as the chunker cuts them.
std::vector<std::uint64_t> content_block_sizes(std::string_view bytes);

class ClientFixture {
 public:
  ClientFixture();

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / std::string(relative); }
  release::Manifest& manifest() { return manifest_; }

  // Adds a release file with this content, cut into blocks of `blocks` bytes each (the whole
  // content as one block when empty; no block for empty content). Blocks of equal content share
  // one entry of the release's block table.
  release::File& add(std::string path, std::string content, std::vector<std::uint64_t> blocks = {});
  // The content the release gives a file.
  const std::string& content(std::string_view path) const;

  // Writes bytes at a client path (folders made on the way).
  void write(std::string_view relative, std::string_view bytes) const;
  // Writes every release file (or the named ones) with its release content.
  void install() const;
  void install(std::string_view relative) const;
  std::string read(std::string_view relative) const;

  // An index entry for what the file now is on the disk, as the release records it: release
  // size, digest and block sizes, the file's current last-write time.
  client::IndexEntry entry_for(std::string_view relative) const;
  // Stores `index` as ".tarnell/state.json".
  void write_index(const client::ClientIndex& index) const;
  // The index of every installed release file, of this release's version.
  client::ClientIndex installed_index() const;
  // ".tarnell/state.json" as read back (the empty index when absent).
  client::ClientIndex read_index() const;

  // The release as the release check hands it on (the manifest validated first).
  release::VerifiedRelease release() const;
  client::InspectionRequest request() const;

  // Every entry below the client folder: relative path -> content ("<dir>" for a folder), with
  // its last-write time in nanoseconds; ".tarnell/update.lock" left out.
  struct Snapshot {
    std::map<std::string, std::pair<std::string, std::int64_t>> entries;
    bool operator==(const Snapshot&) const = default;
  };
  Snapshot snapshot() const;

 private:
  TempDir dir_;
  std::filesystem::path root_;
  release::Manifest manifest_;
  std::map<std::string, std::string, std::less<>> contents_;
};

}  // namespace tarnell::test
