/*
 * Keeps an update's incoming files on disk under staging names and fills them block by block. A
 * file is first given its full length at a staging path; writers then address it by its ordinal in
 * the path list handed to StagingFiles, so the ordinals in the block places must follow that
 * list's order. Writers share a bounded cache of open handles under one mutex, while separate
 * locks order the writes themselves. Further functions find a staged file again, hash it and build
 * its index entry.
 */
#include "client/updater_staging.hpp"

#include <algorithm>
#include <cerrno>

#include "client/updater_tree.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

Status sized(const core::FileHandle& file, std::uint64_t size) {
  // Setting the length comes first, so a leftover from an earlier run is cut or extended to the
  // planned size. Its bytes are not cleared.
  TARNELL_TRY(platform::set_size(file, size));
  // Where the file system cannot allocate ahead, the download finds a full disk at its writes.
  (void)TARNELL_TRY(platform::reserve_space(file, size));
  return {};
}

}  // namespace

std::string staging_path(std::string_view path) { return std::string(path) + std::string(kStagingSuffix); }

std::string displaced_staging_path(std::string_view path) {
  std::string out(kServiceFolderName);
  out += '/';
  out += kStagingFolder;
  out += '/';
  // Hashing the path gives a flat name of fixed length, so the file needs none of the folders that
  // its real path names.
  out += sha256_hex(path);
  out += kStagingSuffix;
  return out;
}

Result<std::string> prepare_staging_file(const core::FileHandle& client, const core::FileHandle& service,
                                         std::string_view path, std::uint64_t size) {
  std::string beside = staging_path(path);
  auto opened = core::open_file_beneath(client, service, beside, /*write=*/true);
  if (opened.opened()) {
    TARNELL_TRY(sized(opened.handle, size));
    return beside;
  }
  // ENOTDIR means a file stands where the path needs a folder: with an old file "data", the new
  // "data/a.bin" cannot be staged beside its target. Other errors end the call.
  if (opened.error.os_error != ENOTDIR) return fail(std::move(opened.error));
  std::string displaced = displaced_staging_path(path);
  auto elsewhere = core::open_file_beneath(client, service, displaced, /*write=*/true);
  if (!elsewhere.opened()) return fail(std::move(elsewhere.error));
  TARNELL_TRY(sized(elsewhere.handle, size));
  return displaced;
}

Result<std::optional<StagedFile>> open_staged_file(const core::FileHandle& client, const core::FileHandle& service,
                                                   std::string_view path) {
  // The same two places that prepare_staging_file chooses between, in the same order; a file
  // beside the target wins over a displaced one.
  for (std::string candidate : {staging_path(path), displaced_staging_path(path)}) {
    auto parent = core::open_parent_beneath(client, service, candidate, /*create=*/false);
    if (!parent) {
      if (is_absent_path_error(parent.error())) continue;
      return fail(std::move(parent).error());
    }
    auto file = core::open_beneath(parent->folder, parent->name, core::OpenOptions::reading());
    if (!file) {
      if (file.error().is_not_found()) continue;
      return fail(std::move(file).error());
    }
    StagedFile staged{std::move(candidate), std::move(parent->folder), std::move(parent->name), std::move(*file)};
    return std::optional<StagedFile>(std::move(staged));
  }
  return std::optional<StagedFile>();
}

Result<std::uint64_t> count_staged_bytes(const core::FileHandle& client, const core::FileHandle& service,
                                         std::span<const PlannedFile> files) {
  std::uint64_t staged = 0;
  for (const auto& file : files) {
    auto found = TARNELL_TRY(open_staged_file(client, service, file.path));
    if (!found) continue;
    auto info = TARNELL_TRY(platform::stat_handle(found->file));
    // Counts length, not checked content, and at most the planned size: 140 bytes staged for a
    // planned 100 add 100.
    staged += std::min(info.size, file.size);
  }
  return staged;
}

StagingFiles::StagingFiles(std::shared_ptr<const ServiceFolder> folder, std::vector<std::string> staging_paths)
    : folder_(std::move(folder)), paths_(std::move(staging_paths)) {}

Result<std::shared_ptr<core::FileHandle>> StagingFiles::handle_of(std::uint32_t ordinal) {
  // Held through the opening as well, so two threads asking for one ordinal cannot both open it
  // and cache it twice.
  std::lock_guard lock(mutex_);
  auto cached = std::find_if(cache_.begin(), cache_.end(), [&](const auto& item) { return item.first == ordinal; });
  std::shared_ptr<core::FileHandle> handle;
  if (cached != cache_.end()) {
    handle = std::move(cached->second);
    cache_.erase(cached);
  } else {
    if (ordinal >= paths_.size() || !folder_) return fail_os(EINVAL);
    // The front is the least recently used, since a hit is taken out and appended again below.
    // Eviction drops only the cache's reference; a writer still holding the shared pointer keeps
    // its file open.
    if (cache_.size() >= kMaxOpenStagingFiles) cache_.pop_front();
    auto opened = core::open_file_beneath(folder_->client, folder_->service, paths_[ordinal], /*write=*/true);
    if (!opened.opened()) return fail(std::move(opened.error));
    handle = std::make_shared<core::FileHandle>(std::move(opened.handle));
  }
  cache_.emplace_back(ordinal, handle);
  return handle;
}

Status StagingFiles::write_at(std::uint32_t ordinal, std::uint64_t offset, std::string_view bytes) {
  auto handle = TARNELL_TRY(handle_of(ordinal));
  // A positioned write moves no shared file position, but the file system takes the file's own
  // write lock for it, and its waiters spin while the holder fills new pages: writers of one
  // file wait here instead, asleep. Writes to other files go on beside it. The range's pages are
  // made before the wait, side by side with the other writers, so the holder only copies.
  platform::prepare_pages(*handle, offset, bytes.size());
  {
    // The locks are picked by remainder, so ordinals that differ by a multiple of the array's size
    // share one and wait for each other.
    std::lock_guard writing(file_writes_[ordinal % file_writes_.size()]);
    TARNELL_TRY(platform::write_all_at(*handle, bytes, offset));
  }
  // The disk writes the block while the download goes on, instead of all the staged files at
  // once when the swap flushes them: the swap then waits only for the last blocks.
  platform::start_writeback(*handle, offset, bytes.size());
  return {};
}

// Empties the cache only: writes in progress keep their handles, and a later write_at opens its
// file again.
void StagingFiles::release() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

std::size_t StagingFiles::open_count() {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

Status write_verified_block(std::string_view hash, std::string_view bytes, StagingFiles& staging,
                            const BlockPlaces& places, UpdateCounters& counters, const CancellationToken& token) {
  auto found = places.find(hash);
  if (found == places.end()) return fail("Нет назначения блока");
  // One block may belong in several places. The bytes are not hashed here, so the caller must have
  // checked them against the hash. Each place is counted after its write: a 1000-byte block
  // stopped after two of three places has added 2000.
  for (const BlockPlace& place : found->second) {
    if (token.is_cancelled()) return fail(cancelled_error());
    TARNELL_TRY(staging.write_at(place.file, place.offset, bytes));
    counters.add_written(place.file, bytes.size());
  }
  return {};
}

Result<std::string> read_local_block(const core::FileHandle& client, const core::FileHandle& service,
                                     const LocalPlace& place, std::string_view hash, std::uint64_t size) {
  // Checked before the buffer is allocated, so an oversized request costs no memory.
  if (size > kMaxLocalBlockBytes) return fail_os(EINVAL);
  auto opened = core::open_file_beneath(client, service, place.path, /*write=*/false);
  if (opened.kind == core::OpenOutcome::Absent) return fail("Локальный файл отсутствует");
  if (!opened.opened()) return fail(std::move(opened.error));
  std::string bytes(static_cast<std::size_t>(size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    // A read may return less than asked: for 1000 bytes at offset 4096, a first read of 600 is
    // followed by one for 400 at 4696.
    auto n = TARNELL_TRY(platform::read_at(opened.handle, std::span<char>(bytes).subspan(have), place.offset + have));
    // The file ends before the block does.
    if (n == 0) return fail_os(ENODATA);
    have += n;
  }
  // The file may differ from what the plan expected of it, so the bytes count only if the whole
  // block still has the expected hash.
  if (sha256_hex(bytes) != hash) return fail("Локальный блок изменился");
  return bytes;
}

Result<std::string> staged_file_digest(const core::FileHandle& file, std::span<char> buffer,
                                       const CancellationToken& token) {
  // A read into an empty buffer would return 0 and pass for the end of the file, giving the digest
  // of no data.
  if (buffer.empty()) return fail_os(EINVAL);
  Sha256 digest;
  for (;;) {
    if (token.is_cancelled()) return fail(cancelled_error());
    // No offset is passed: reading goes on from the handle's current position, so the handle must
    // stand at the start for a digest of the whole file.
    auto n = TARNELL_TRY(platform::read_some(file, buffer));
    if (n == 0) break;
    digest.update(std::string_view(buffer.data(), n));
  }
  auto value = digest.finish();
  return to_hex(value);
}

// Only the time comes from the disk; size and hash are the release's own, so the file must already
// be known to match them.
IndexEntry make_index_entry(const ReleaseFileFacts& file, platform::FileTime last_write) {
  IndexEntry entry;
  entry.size = file.size;
  entry.modified = index_modified(last_write);
  entry.sha256 = file.sha256;
  entry.chunkSizes = file.chunk_sizes;
  entry.languageMask = file.language_mask;
  entry.unknownLanguage = false;
  return entry;
}

}  // namespace tarnell::client
