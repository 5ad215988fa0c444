#include "client/updater_inspection_files.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/blocking_jobs.hpp"
#include "client/updater_staging.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

constexpr std::size_t kDigestBufferBytes = 1'048'576;
constexpr std::size_t kMaxThreads = 16;
// Files queued per thread: a file takes a millisecond or two to hash, and a thread that finds
// the queue empty waits until the oldest file is done and another is queued; four apiece keep
// every thread busy (measured on 2,000 files of 0.5 to 3.5 MiB: one apiece left half of 15
// processors idle).
constexpr std::size_t kWindowPerThread = 4;

// The 1 MiB read buffers of the checks under way: one per check at a time, made on first need
// and reused, so a check of many files allocates no more than `width` of them.
class BufferPool {
 public:
  class Lease {
   public:
    Lease(BufferPool& pool, std::unique_ptr<char[]> buffer) : pool_(pool), buffer_(std::move(buffer)) {}
    ~Lease() { pool_.give_back(std::move(buffer_)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    std::span<char> span() { return {buffer_.get(), kDigestBufferBytes}; }

   private:
    BufferPool& pool_;
    std::unique_ptr<char[]> buffer_;
  };

  Lease take() {
    std::unique_ptr<char[]> buffer;
    {
      std::lock_guard lock(mutex_);
      if (!free_.empty()) {
        buffer = std::move(free_.back());
        free_.pop_back();
      }
    }
    if (!buffer) buffer = std::make_unique_for_overwrite<char[]>(kDigestBufferBytes);
    return Lease(*this, std::move(buffer));
  }

 private:
  void give_back(std::unique_ptr<char[]> buffer) {
    std::lock_guard lock(mutex_);
    free_.push_back(std::move(buffer));
  }

  std::mutex mutex_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// The chunker's view of an open file: positioned reads, so nothing else moves its position.
class HandleSource : public ChunkSource {
 public:
  explicit HandleSource(const core::FileHandle& file) : file_(file) {}
  Status seek(std::uint64_t offset) override {
    position_ = offset;
    return {};
  }
  Result<std::size_t> read(std::span<std::uint8_t> out) override {
    auto n = TARNELL_TRY(platform::read_at(file_, {reinterpret_cast<char*>(out.data()), out.size()}, position_));
    position_ += n;
    return n;
  }

 private:
  const core::FileHandle& file_;
  std::uint64_t position_ = 0;
};

// Reads exactly out.size() bytes at `offset`; a file that ends first is an error.
Status read_exactly(const core::FileHandle& file, std::span<char> out, std::uint64_t offset) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto n = TARNELL_TRY(platform::read_at(file, out.subspan(got), offset + got));
    if (n == 0) return fail("Файл короче ожидаемого размера");
    got += n;
  }
  return {};
}

// The index fast path: the entry records this release file (size and digest) and the file's
// current last-write time.
bool index_vouches(const IndexEntry* entry, const release::File& file, platform::FileTime last_write) {
  return entry != nullptr && entry->size == file.size && entry->sha256 == file.sha256 &&
         modified_matches(entry->modified, last_write);
}

// The blocks of a changed file of `size` bytes, cut where its recorded layout says when that
// still fits, else by content.
Status harvest_blocks(const FileCheckContext& context, const core::FileHandle& file, std::uint64_t size,
                      const IndexEntry* entry, std::vector<ChunkSpan>& out) {
  std::optional<std::span<const std::uint64_t>> layout;
  if (entry != nullptr && entry->chunkSizes && check_chunk_layout(size, *entry->chunkSizes))
    layout = std::span<const std::uint64_t>(*entry->chunkSizes);
  HandleSource source(file);
  TARNELL_TRY(source.seek(0));
  const CancellationToken& cancel = context.cancel;
  return verify_file_chunks(source, size, layout, [&out, &cancel](const ChunkSpan& span) -> Status {
    if (cancel.is_cancelled()) return fail(cancelled_error());
    out.push_back(span);
    return {};
  });
}

// Whether a folder stands where the release has the file: one that turns from a folder into a
// file, which the update writes once the files within are removed.
bool folder_in_place(const FileCheckContext& context, std::string_view path) {
  auto parent = core::open_parent_beneath(context.client, context.service, path, /*create=*/false);
  if (!parent) return false;
  auto there = platform::stat_at(parent->folder, parent->name);
  return there && *there && (**there).type == platform::FileType::directory;
}

Result<FileVerdict> check_file(const FileCheckContext& context, const release::File& file, BufferPool& buffers) {
  if (context.cancel.is_cancelled()) return fail(cancelled_error());
  FileVerdict verdict;
  auto opened = core::open_file_beneath(context.client, context.service, file.path, /*write=*/false);
  if (opened.kind == core::OpenOutcome::Failed) {
    if (folder_in_place(context, file.path)) return verdict;  // fetch
    return fail(std::move(opened.error));
  }
  if (!opened.opened()) return verdict;  // missing: fetch
  const core::FileHandle& handle = opened.handle;
  const auto info = TARNELL_TRY(platform::stat_handle(handle));
  verdict.exists = true;
  verdict.last_write = TARNELL_TRY(platform::last_write_time(handle));
  if (file.preserve) {
    verdict.kind = FileVerdict::Kind::preserved;
    return verdict;
  }

  auto found = context.index.find(release::release_path_key(file.path));
  const IndexEntry* entry = found == context.index.end() ? nullptr : &found->second;
  if (info.size == file.size) {
    const bool hash = context.full_verification || (context.launch && must_verify_file(context.classes, file.path)) ||
                      !index_vouches(entry, file, verdict.last_write);
    if (!hash) {
      verdict.kind = FileVerdict::Kind::accepted;
      return verdict;
    }
    platform::advise_sequential(handle);
    auto lease = buffers.take();
    const auto digest = TARNELL_TRY(staged_file_digest(handle, lease.span(), context.cancel));
    if (digest == file.sha256) {
      verdict.kind = FileVerdict::Kind::accepted;
      return verdict;
    }
  }
  verdict.kind = FileVerdict::Kind::fetch;
  TARNELL_TRY(harvest_blocks(context, handle, info.size, entry, verdict.blocks));
  return verdict;
}

Result<StagedBlocks> scan_staging_file(const core::FileHandle& client, const core::FileHandle& service,
                                       const release::Manifest& manifest, const release::File& file,
                                       const CancellationToken& cancel) {
  StagedBlocks found;
  auto staged = TARNELL_TRY(open_staged_file(client, service, file.path));
  if (!staged) return found;
  const auto info = TARNELL_TRY(platform::stat_handle(staged->file));
  found.path = std::move(staged->path);
  std::uint64_t largest = 0;
  for (auto index : file.chunks) largest = std::max(largest, manifest.chunks[index].size);
  std::vector<char> buffer(static_cast<std::size_t>(std::min(largest, info.size)));
  std::uint64_t offset = 0;
  for (auto index : file.chunks) {
    const auto& chunk = manifest.chunks[index];
    if (offset + chunk.size > info.size) break;
    if (cancel.is_cancelled()) return fail(cancelled_error());
    std::span<char> bytes(buffer.data(), static_cast<std::size_t>(chunk.size));
    TARNELL_TRY(read_exactly(staged->file, bytes, offset));
    if (to_hex(sha256(std::string_view(bytes.data(), bytes.size()))) == chunk.hash.view())
      found.blocks.emplace_back(index, offset);
    offset += chunk.size;
  }
  return found;
}

}  // namespace

std::size_t inspection_window() {
  const std::size_t threads = std::max(1u, std::thread::hardware_concurrency());
  return kWindowPerThread * std::min(threads, kMaxThreads);
}

Status check_selected_files(const FileCheckContext& context, std::span<const std::uint32_t> selected,
                            const std::function<Status(std::size_t, FileVerdict&)>& apply) {
  BufferPool buffers;  // outlives the checks, which end inside the call below
  auto work = [&](std::size_t i) { return check_file(context, context.manifest.files[selected[i]], buffers); };
  auto take = [&](std::size_t i, Result<FileVerdict>& verdict) -> Status {
    if (context.cancel.is_cancelled()) return fail(cancelled_error());
    if (!verdict) return fail(std::move(verdict).error());
    return apply(i, *verdict);
  };
  return for_each_in_order<FileVerdict>(selected.size(), inspection_window(), work, take);
}

Status scan_staging_files(const core::FileHandle& client, const core::FileHandle& service,
                          const release::Manifest& manifest, std::span<const std::uint32_t> to_fetch,
                          const CancellationToken& cancel,
                          const std::function<Status(std::size_t, StagedBlocks&)>& apply) {
  auto work = [&](std::size_t i) {
    return scan_staging_file(client, service, manifest, manifest.files[to_fetch[i]], cancel);
  };
  auto take = [&](std::size_t i, Result<StagedBlocks>& found) -> Status {
    if (!found) return fail(std::move(found).error());
    return apply(i, *found);
  };
  return for_each_in_order<StagedBlocks>(to_fetch.size(), inspection_window(), work, take);
}

}  // namespace tarnell::client
