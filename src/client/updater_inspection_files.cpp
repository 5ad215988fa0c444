#include "client/updater_inspection_files.hpp"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client/blocking_jobs.hpp"
#include "client/ordered_work.hpp"
#include "client/read_buffers.hpp"
#include "client/updater_staging.hpp"
#include "release/release_manifest_validation.hpp"
#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::client {
namespace {

// A file larger than this is proved block by block against the release's signed block digests,
// in pieces of this size (two blocks of 4 MiB) that every thread of the check takes before the
// next file, so that no thread is left hashing a large file while the others have run out of
// work: a piece takes about 10 ms to hash.
constexpr std::uint64_t kPieceBytes = 8 * 1'048'576;
// The staging scan and the swap's checks keep a window of files in flight: files queued per
// thread, counting at most 16 threads. A file takes a millisecond or two to hash, and a thread
// that finds the queue empty waits until the oldest file is done and another is queued; four
// apiece keep every thread busy (measured on 2,000 files of 0.5 to 3.5 MiB: one apiece left
// half of 15 processors idle).
constexpr std::size_t kMaxThreads = 16;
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

// Whether a folder stands where the release has the file: one that turns from a folder into a
// file, which the update writes once the files within are removed.
bool folder_in_place(const FileCheckContext& context, std::string_view path) {
  auto parent = core::open_parent_beneath(context.client, context.service, path, /*create=*/false);
  if (!parent) return false;
  auto there = platform::stat_at(parent->folder, parent->name);
  return there && *there && (**there).type == platform::FileType::directory;
}

// The check of the selected files: each file's first step opens it and decides through the
// index, its whole digest, or for a large file pieces of its blocks that the last of them to
// end decides; verdicts come back in the order of the files.
class FileChecks {
 public:
  FileChecks(const FileCheckContext& context, std::span<const std::uint32_t> selected)
      : context_(context),
        selected_(selected),
        verdicts_(selected.size()),
        work_(selected.size(), kReadBufferBytes, [this](std::size_t i, std::span<char> buffer) { begin(i, buffer); }) {}

  Status run(const std::function<Status(std::size_t, FileVerdict&)>& apply) {
    for (std::size_t i = 0; i < selected_.size(); ++i) {
      work_.wait_for(i);
      Result<FileVerdict> verdict = std::move(*verdicts_[i]);
      verdicts_[i].reset();
      if (context_.cancel.is_cancelled()) return fail(cancelled_error());
      if (!verdict) return fail(std::move(verdict).error());
      TARNELL_TRY(apply(i, *verdict));
    }
    return {};
  }

 private:
  // A large file while its pieces are proved.
  struct Pieced {
    std::size_t position = 0;
    const release::File* file = nullptr;
    const IndexEntry* entry = nullptr;
    core::FileHandle handle;
    FileVerdict verdict;
    std::atomic<std::size_t> left{0};
    std::atomic<bool> differs{false};
    std::mutex mutex;
    std::optional<Error> error;  // the first piece's failure
  };

  void end(std::size_t position, Result<FileVerdict> verdict) {
    const bool failed = !verdict;
    verdicts_[position].emplace(std::move(verdict));
    work_.finish(position, failed);
  }

  void begin(std::size_t position, std::span<char> buffer) {
    const release::File& file = context_.manifest.files[selected_[position]];
    auto step = first_step(position, file, buffer);
    if (!step)
      end(position, fail(std::move(step).error()));
    else if (*step)
      end(position, std::move(**step));
  }

  // The verdict, or none when the file went to pieces.
  Result<std::optional<FileVerdict>> first_step(std::size_t position, const release::File& file,
                                                std::span<char> buffer) {
    const FileCheckContext& context = context_;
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
      if (file.size > kPieceBytes && file.chunks.size() >= 2) {
        auto pieced = std::make_shared<Pieced>();
        pieced->position = position;
        pieced->file = &file;
        pieced->entry = entry;
        pieced->handle = std::move(opened.handle);
        pieced->verdict = std::move(verdict);
        share_out(pieced);
        return std::optional<FileVerdict>();
      }
      if (TARNELL_TRY(staged_file_digest(handle, buffer, context.cancel)) == file.sha256) {
        verdict.kind = FileVerdict::Kind::accepted;
        return verdict;
      }
    }
    verdict.kind = FileVerdict::Kind::fetch;
    TARNELL_TRY(harvest_blocks(context, handle, info.size, entry, verdict.blocks));
    return verdict;
  }

  // Queues the pieces of a large file: runs of whole blocks of up to kPieceBytes. The blocks
  // tile the file exactly (the manifest's rule), so together they prove what its digest would.
  void share_out(const std::shared_ptr<Pieced>& pieced) {
    const release::File& file = *pieced->file;
    struct Span {
      std::size_t first, last;
      std::uint64_t offset;
    };
    std::vector<Span> spans;
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < file.chunks.size();) {
      Span span{i, i, offset};
      std::uint64_t bytes = 0;
      while (
          span.last < file.chunks.size() &&
          (span.last == span.first || bytes + context_.manifest.chunks[file.chunks[span.last]].size <= kPieceBytes)) {
        bytes += context_.manifest.chunks[file.chunks[span.last]].size;
        ++span.last;
      }
      spans.push_back(span);
      offset += bytes;
      i = span.last;
    }
    pieced->left = spans.size();
    for (const Span& span : spans)
      work_.add_piece([this, pieced, span](std::span<char> buffer) {
        prove_piece(*pieced, span.first, span.last, span.offset, buffer);
      });
  }

  void prove_piece(Pieced& pieced, std::size_t first, std::size_t last, std::uint64_t offset, std::span<char> buffer) {
    // Once one piece differs or fails, the others have nothing to add.
    if (!pieced.differs) {
      auto holds = blocks_hold(context_, pieced.handle, *pieced.file, first, last, offset, buffer);
      if (!holds) {
        std::lock_guard lock(pieced.mutex);
        if (!pieced.error) pieced.error = std::move(holds).error();
        pieced.differs = true;
      } else if (!*holds) {
        pieced.differs = true;
      }
    }
    if (--pieced.left == 0) end(pieced.position, decide(pieced));
  }

  // After the last piece: accepted, or a file to fetch with its blocks.
  Result<FileVerdict> decide(Pieced& pieced) {
    if (pieced.error) return fail(std::move(*pieced.error));
    FileVerdict verdict = std::move(pieced.verdict);
    // A whole-file digest reads to the end: a file that grew meanwhile differs there too.
    if (!pieced.differs && TARNELL_TRY(platform::stat_handle(pieced.handle)).size == pieced.file->size) {
      verdict.kind = FileVerdict::Kind::accepted;
      return verdict;
    }
    verdict.kind = FileVerdict::Kind::fetch;
    const auto info = TARNELL_TRY(platform::stat_handle(pieced.handle));
    TARNELL_TRY(harvest_blocks(context_, pieced.handle, info.size, pieced.entry, verdict.blocks));
    return verdict;
  }

  const FileCheckContext& context_;
  std::span<const std::uint32_t> selected_;
  std::vector<std::optional<Result<FileVerdict>>> verdicts_;  // before `work_`: outlives every step
  OrderedWork work_;
};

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
  FileChecks checks(context, selected);
  return checks.run(apply);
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
