/*
 * Builds a release in memory and lays out a matching client folder in a temporary directory, so
 * that inspection tests can compare the two. Calls to add fill the manifest and the content map
 * together; install then writes those contents to disk, and entry_for joins the manifest's data
 * with the disk's file time. Index, release and request objects are derived from the manifest as
 * it stands at the call, so files have to be added before them, and installed before
 * installed_index. Setup failures mostly surface as std::runtime_error.
 */
#include "client/inspection_test_helpers.hpp"

#include <fstream>
#include <random>
#include <stdexcept>

#include "client/chunker.hpp"
#include "client/updater_lock.hpp"
#include "platform/files.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/sha256.hpp"

namespace tarnell::test {

namespace fs = std::filesystem;

// Each generator word supplies eight bytes, lowest first, so the result does not depend on the
// host's byte order. With size 10 the second word fills only bytes 8 and 9 and the rest of it is
// dropped.
std::string random_bytes_of(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random();
    for (std::size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = static_cast<char>(word >> (8 * b));
  }
  return out;
}

namespace {

// Keeps a view and no copy, so the bytes must outlive the source.
class MemorySource : public client::ChunkSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  Status seek(std::uint64_t offset) override {
    at_ = offset;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    // The count is capped by what remains after the position: with 10 bytes, position 8 and room
    // for 4, this gives 2, and the next read gives 0.
    const std::size_t n = std::min<std::size_t>(out.size(), bytes_.size() - std::min<std::size_t>(at_, bytes_.size()));
    std::copy_n(bytes_.data() + at_, n, reinterpret_cast<char*>(out.data()));
    at_ += n;
    return n;
  }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

}  // namespace

std::vector<std::uint64_t> content_block_sizes(std::string_view bytes) {
  MemorySource source(bytes);
  std::vector<std::uint64_t> sizes;
  auto cut =
      client::verify_file_chunks(source, bytes.size(), std::nullopt, [&](const client::ChunkSpan& span) -> Status {
        sizes.push_back(span.size);
        return {};
      });
  if (!cut) throw std::runtime_error("chunker: " + cut.error().message);
  return sizes;
}

// root_ is built from dir_, which therefore has to stay declared before it.
ClientFixture::ClientFixture() : root_(dir_.path() / "Client") {
  fs::create_directories(root_);
  // The lock file exists from the start, so that a snapshot taken before a check equals one
  // taken after it when the check wrote nothing.
  if (!client::lock_client_update_shared(root_)) throw std::runtime_error("fixture: no update lock");
  manifest_.format = 2;
  manifest_.version = "1.2.3";
  manifest_.created = "2030-01-01T00:00:00Z";
  manifest_.gameExecutable = "system/L2.exe";
  manifest_.notes = {{"ru", {"Исправления"}}};
}

// Treat the returned reference as good only until the next add, since growing the file list may
// move its elements.
release::File& ClientFixture::add(std::string path, std::string content, std::vector<std::uint64_t> blocks) {
  if (blocks.empty() && !content.empty()) blocks.push_back(content.size());
  release::File file;
  file.path = path;
  file.size = content.size();
  file.sha256 = sha256_hex(content);
  std::uint64_t offset = 0;
  for (const std::uint64_t size : blocks) {
    // Checked before the hash, because substr would silently shorten a block that runs past the
    // end.
    if (offset + size > content.size()) throw std::runtime_error("fixture: blocks longer than the content");
    const std::string hash = sha256_hex(std::string_view(content).substr(offset, size));
    std::uint32_t index = 0;
    while (index < manifest_.chunks.size() && !(manifest_.chunks[index].hash == std::string_view(hash))) ++index;
    // The stored size differs from the decoded one, so that a test sees which one is summed.
    if (index == manifest_.chunks.size()) manifest_.chunks.push_back({hash, size, size / 2 + 1, release::Codec::zstd});
    // The file stores positions in the shared table. Content of 10 bytes with blocks 4 and 6 takes
    // offsets 0 and 4; if both hashes are new, two entries are appended with stored sizes 3 and 4.
    file.chunks.push_back(index);
    offset += size;
  }
  if (offset != content.size()) throw std::runtime_error("fixture: blocks shorter than the content");
  // The move comes last, after the size, digest and block hashes have been taken from content.
  contents_.insert_or_assign(path, std::move(content));
  manifest_.files.push_back(std::move(file));
  return manifest_.files.back();
}

// The path must have gone through add first.
const std::string& ClientFixture::content(std::string_view path) const { return contents_.find(path)->second; }

void ClientFixture::write(std::string_view relative, std::string_view bytes) const {
  const fs::path target = path(relative);
  fs::create_directories(target.parent_path());
  // Truncation leaves no tail of a longer earlier file, and binary mode keeps line endings as
  // given.
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("fixture: cannot write " + target.string());
}

void ClientFixture::install() const {
  for (const auto& file : manifest_.files) write(file.path, content(file.path));
}

void ClientFixture::install(std::string_view relative) const { write(relative, content(relative)); }

// A file that cannot be opened reads as an empty string, just like an empty one.
std::string ClientFixture::read(std::string_view relative) const {
  std::ifstream in(path(relative), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

client::IndexEntry ClientFixture::entry_for(std::string_view relative) const {
  const release::File* file = nullptr;
  // There is no early exit, so the last file added under a path wins, in step with the content
  // map, where a later add replaces the earlier content.
  for (const auto& f : manifest_.files)
    if (f.path == relative) file = &f;
  if (file == nullptr) throw std::runtime_error("fixture: no release file " + std::string(relative));
  auto handle = platform::open_path(path(relative), platform::OpenOptions::reading());
  if (!handle) throw std::runtime_error("fixture: cannot open " + std::string(relative));
  auto time = platform::last_write_time(*handle);
  client::IndexEntry entry;
  // Size and digest come from the manifest, not the disk, so a file altered after install still
  // gets the release's values beside its current time.
  entry.size = file->size;
  entry.modified = client::index_modified(*time);
  entry.sha256 = file->sha256;
  std::vector<std::uint64_t> sizes;
  for (auto index : file->chunks) sizes.push_back(manifest_.chunks[index].size);
  entry.chunkSizes = std::move(sizes);
  entry.languageMask = file->languageMask;
  return entry;
}

void ClientFixture::write_index(const client::ClientIndex& index) const {
  write(".tarnell/state.json", client::serialize_client_index(index));
}

client::ClientIndex ClientFixture::installed_index() const {
  client::ClientIndex index;
  index.version = manifest_.version;
  for (const auto& file : manifest_.files) index.files.emplace(file.path, entry_for(file.path));
  return index;
}

client::ClientIndex ClientFixture::read_index() const {
  auto index = client::open_client_index(root_);
  if (!index) throw std::runtime_error("fixture: index: " + index.error().message);
  return *index;
}

release::VerifiedRelease ClientFixture::release() const {
  // Validation runs at each call, so changes made through manifest() are checked too.
  if (auto valid = release::validate_release_manifest(manifest_); !valid)
    throw std::runtime_error("fixture: invalid release: " + valid.error().full_text());
  release::VerifiedRelease verified;
  verified.manifest = manifest_;
  verified.pointer.version = manifest_.version;
  verified.source = "https://127.0.0.1/client/latest.json";
  return verified;
}

client::InspectionRequest ClientFixture::request() const {
  client::InspectionRequest request;
  request.client_folder = root_;
  request.release = release();
  request.language = "ru";
  return request;
}

ClientFixture::Snapshot ClientFixture::snapshot() const {
  Snapshot shot;
  for (const auto& item : fs::recursive_directory_iterator(root_)) {
    const std::string relative = fs::relative(item.path(), root_).generic_string();
    if (relative == ".tarnell/update.lock") continue;
    const auto time = fs::last_write_time(item.path()).time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(time).count();
    // The symlink test is needed because is_directory follows links.
    const bool folder = item.is_directory() && !item.is_symlink();
    shot.entries[relative] = {folder ? "<dir>" : read(relative), ns};
  }
  return shot;
}

}  // namespace tarnell::test
