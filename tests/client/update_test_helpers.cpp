/*
 * Builds signed client releases in memory, serves their blocks and reads back what an update left
 * on disk. Calls to add() fill the manifest, the stored blocks and the expected contents;
 * publish() seals a copy of the manifest, so a file added later is not in an earlier publication.
 * The folder functions work on the disk alone, except that staged_blocks compares hashes of staged
 * bytes with the builder's manifest.
 */
#include "update_test_helpers.hpp"

#include <fstream>

#include "support/sha256.hpp"

namespace tarnell::test {

namespace fs = std::filesystem;

ReleaseBuilder::ReleaseBuilder(std::string version) {
  manifest_.format = 2;
  manifest_.version = std::move(version);
  manifest_.created = "2030-01-01T00:00:00Z";
  manifest_.gameExecutable = "system/L2.exe";
  manifest_.notes = {{"ru", {"Исправления"}}};
}

// With the default block size, 150,000 bytes become pieces of 65,536, 65,536 and 18,928 bytes. The
// block size must be above zero, or the loop would not advance.
void ReleaseBuilder::add(std::string path, const std::string& content, std::size_t block, release::Codec codec) {
  release::File file;
  file.path = path;
  file.size = content.size();
  file.sha256 = sha256_hex(content);
  for (std::size_t offset = 0; offset < content.size(); offset += block) {
    const std::string_view piece = std::string_view(content).substr(offset, block);
    const std::string hash = sha256_hex(piece);
    std::uint32_t index = 0;
    while (index < manifest_.chunks.size() && !(manifest_.chunks[index].hash == std::string_view(hash))) ++index;
    // The search ended without a match, so the index is the place the new entry is about to take.
    // A piece already in the table keeps the codec it was first stored with.
    if (index == manifest_.chunks.size()) {
      StoredBlock stored = store_block(piece, codec);
      manifest_.chunks.push_back(stored.chunk);
      // The table entry is copied out of `stored` first, because this line moves it away.
      blocks_.emplace(hash, std::move(stored));
    }
    file.chunks.push_back(index);
  }
  files_.insert_or_assign(path, content);
  manifest_.files.push_back(std::move(file));
}

// A negative expires_in gives a pointer that has already expired.
Publication ReleaseBuilder::publish(std::uint64_t sequence, std::int64_t expires_in) const {
  Publication p;
  p.manifest = manifest_;
  p.pointer.format = 2;
  p.pointer.created = time_from_now(-86'400);
  p.pointer.expires = time_from_now(expires_in);
  p.pointer.sequence = sequence;
  p.pointer.purpose = "tarnell-client";
  p.pointer.notes = {{"ru", {"Исправления"}}};
  // Sealing comes last, after the manifest and the pointer's fields are filled in.
  seal_manifest(p);
  return p;
}

// A block used twice in the file appears twice; an unknown path gives an empty list.
std::vector<std::string> ReleaseBuilder::blocks_of(const std::string& path) const {
  std::vector<std::string> out;
  for (const auto& file : manifest_.files)
    if (file.path == path)
      for (auto index : file.chunks) out.push_back(manifest_.chunks[index].hash.str());
  return out;
}

void serve_blocks(HttpDouble& server, const ReleaseBuilder& release, const std::set<std::string>& except) {
  for (const auto& [hash, block] : release.blocks())
    if (!except.contains(hash)) serve_block(server, block);
}

namespace {
// A file that cannot be opened reads as empty, which staged_blocks relies on for files without a
// staging file.
std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

std::map<std::string, std::string> client_files(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string relative = fs::relative(it->path(), root).generic_string();
    if (relative == ".tarnell") {
      // Without this the iterator would still descend into the folder and list its files.
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out.emplace(relative, read_all(it->path()));
  }
  return out;
}

std::set<std::string> staging_files(const fs::path& root) {
  std::set<std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& item : fs::recursive_directory_iterator(root))
    if (item.is_regular_file() && item.path().extension() == ".qvpart")
      out.insert(fs::relative(item.path(), root).generic_string());
  return out;
}

std::set<std::string> staged_blocks(const fs::path& root, const ReleaseBuilder& release) {
  std::set<std::string> out;
  for (const auto& file : release.manifest().files) {
    const std::string staged = read_all(root / (file.path + ".qvpart"));
    std::uint64_t offset = 0;
    for (auto index : file.chunks) {
      const auto& chunk = release.manifest().chunks[index];
      // The size check comes before substr, which throws for an offset past the end. It also
      // leaves out a block that was only partly written.
      if (offset + chunk.size <= staged.size() &&
          sha256_hex(std::string_view(staged).substr(offset, chunk.size)) == chunk.hash.view())
        out.insert(chunk.hash.str());
      // Advances past a block that does not match too, since each block has a fixed place: a valid
      // second block counts even when the first is missing.
      offset += chunk.size;
    }
  }
  return out;
}

}  // namespace tarnell::test
