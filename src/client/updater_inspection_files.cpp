#include "client/updater_inspection_files.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/blocking_jobs.hpp"
#include "client/read_buffers.hpp"
#include "client/updater_staging.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

// A file larger than this is proved block by block against the release's signed block digests,
// in pieces of about this size spread over the pool, so that one large file does not leave a
// single thread hashing while the others wait: 32 MiB take 30 to 40 ms to hash, and eight
// blocks of 4 MiB fit in one.
constexpr std::uint64_t kPieceBytes = 32 * 1'048'576;
constexpr std::size_t kMaxThreads = 16;
// Files queued per thread: a file takes a millisecond or two to hash, and a thread that finds
// the queue empty waits until the oldest file is done and another is queued; four apiece keep
// every thread busy (measured on 2,000 files of 0.5 to 3.5 MiB: one apiece left half of 15
// processors idle).
constexpr std::size_t kWindowPerThread = 4;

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

// Whether the blocks [first, last) of `file` hold their signed digests, read from `offset` on.
Result<bool> blocks_hold(const FileCheckContext& context, const core::FileHandle& handle, const release::File& file,
                         std::size_t first, std::size_t last, std::uint64_t offset, std::span<char> buffer) {
  Sha256 digest;
  for (std::size_t i = first; i < last; ++i) {
    const release::Chunk& chunk = context.manifest.chunks[file.chunks[i]];
    for (std::uint64_t left = chunk.size; left > 0;) {
      if (context.cancel.is_cancelled()) return fail(cancelled_error());
      const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
      const std::size_t n = TARNELL_TRY(platform::read_at(handle, buffer.first(want), offset));
      if (n == 0) return false;  // shorter than it was a moment ago
      digest.update(std::string_view(buffer.data(), n));
      offset += n;
      left -= n;
    }
    const auto sum = digest.finish();
    if (to_hex(std::span<const std::uint8_t>(sum.data(), sum.size())) != chunk.hash.view()) return false;
  }
  return true;
}

// Whether the open file (of the release size) holds the release file's content: its SHA-256,
// or for a large file every block's signed digest, the pieces spread over the blocking pool.
// The blocks tile the file exactly (the manifest's rule), so both prove the same bytes.
Result<bool> holds_release_content(const FileCheckContext& context, const core::FileHandle& handle,
                                   const release::File& file, ReadBuffers& buffers) {
  if (file.size <= kPieceBytes || file.chunks.size() < 2) {
    auto lease = buffers.take();
    return TARNELL_TRY(staged_file_digest(handle, lease.span(), context.cancel)) == file.sha256;
  }
  struct Piece {
    std::size_t first, last;
    std::uint64_t offset;
  };
  std::vector<Piece> pieces;
  std::uint64_t offset = 0;
  for (std::size_t i = 0; i < file.chunks.size();) {
    Piece piece{i, i, offset};
    std::uint64_t bytes = 0;
    while (
        piece.last < file.chunks.size() &&
        (piece.last == piece.first || bytes + context.manifest.chunks[file.chunks[piece.last]].size <= kPieceBytes)) {
      bytes += context.manifest.chunks[file.chunks[piece.last]].size;
      ++piece.last;
    }
    pieces.push_back(piece);
    offset += bytes;
    i = piece.last;
  }
  std::vector<std::optional<Result<bool>>> results(pieces.size());  // before `jobs`: outlives every job
  BlockingJobs jobs;
  std::vector<BlockingJobs::Id> ids;
  ids.reserve(pieces.size());
  for (std::size_t k = 0; k < pieces.size(); ++k)
    ids.push_back(jobs.submit([&, k] {
      auto lease = buffers.take();
      results[k].emplace(
          blocks_hold(context, handle, file, pieces[k].first, pieces[k].last, pieces[k].offset, lease.span()));
    }));
  // The first piece that fails or differs decides; pieces not yet started then never run.
  for (std::size_t k = 0; k < pieces.size(); ++k) {
    jobs.wait(ids[k]);
    if (!TARNELL_TRY(std::move(*results[k]))) return false;
  }
  // A whole-file digest reads to the end: a file that grew meanwhile differs there too.
  return TARNELL_TRY(platform::stat_handle(handle)).size == file.size;
}

// Whether a folder stands where the release has the file: one that turns from a folder into a
// file, which the update writes once the files within are removed.
bool folder_in_place(const FileCheckContext& context, std::string_view path) {
  auto parent = core::open_parent_beneath(context.client, context.service, path, /*create=*/false);
  if (!parent) return false;
  auto there = platform::stat_at(parent->folder, parent->name);
  return there && *there && (**there).type == platform::FileType::directory;
}

Result<FileVerdict> check_file(const FileCheckContext& context, const release::File& file, ReadBuffers& buffers) {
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
    if (TARNELL_TRY(holds_release_content(context, handle, file, buffers))) {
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
  ReadBuffers buffers;  // outlives the checks, which end inside the call below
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
