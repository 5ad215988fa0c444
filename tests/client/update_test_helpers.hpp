#pragma once
// Client releases for update tests: built from file contents, each file cut into blocks of a
// chosen size and each distinct block stored raw, as zstd or as Brotli; signed as a publication
// and served with its blocks by release-server doubles; and a look at a client folder afterwards.

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "block_server_helpers.hpp"
#include "release/release_server_helpers.hpp"

namespace tarnell::test {

class ReleaseBuilder {
 public:
  // A release of `version` whose game executable is "system/L2.exe" (added by the caller).
  explicit ReleaseBuilder(std::string version);

  // Adds a file cut into blocks of `block` bytes (the last one shorter; none for empty content).
  // Blocks of equal content share one entry of the block table and are stored once.
  void add(std::string path, const std::string& content, std::size_t block = 64 * 1024,
           release::Codec codec = release::Codec::zstd);

  // The signed publication: its pointer of `sequence` expires `expires_in` seconds from now.
  Publication publish(std::uint64_t sequence, std::int64_t expires_in = 30 * 86'400) const;

  const release::Manifest& manifest() const { return manifest_; }
  const std::map<std::string, StoredBlock>& blocks() const { return blocks_; }  // by hash
  const std::map<std::string, std::string>& files() const { return files_; }    // by path
  // The hashes of a file's blocks, in its order.
  std::vector<std::string> blocks_of(const std::string& path) const;

 private:
  release::Manifest manifest_;
  std::map<std::string, StoredBlock> blocks_;
  std::map<std::string, std::string> files_;
};

// Routes every block of the release on `server`, except the hashes in `except`.
void serve_blocks(HttpDouble& server, const ReleaseBuilder& release, const std::set<std::string>& except = {});

// Every file below the client folder outside ".tarnell", by relative path.
std::map<std::string, std::string> client_files(const std::filesystem::path& root);
// Relative paths of every staging file ("*.qvpart") below the client folder.
std::set<std::string> staging_files(const std::filesystem::path& root);
// The blocks of the release that a staging file left below `root` holds at their place.
std::set<std::string> staged_blocks(const std::filesystem::path& root, const ReleaseBuilder& release);

}  // namespace tarnell::test
