/*
 * Carries an update plan out in four stages, each relying on what the one before it left:
 * preparation, a pass over blocks found on the disk, the download of the rest, and the swap. File
 * work runs through run_blocking, while run_job steers the stages as a coroutine and holds the
 * Prepared record, and with it the folder lock, across all of them. Blocks are handled by hash,
 * and the places map leads from a hash to the staging files and offsets that need it. Counters,
 * staging files and places are shared with the download tasks, so those tasks are awaited before
 * the swap starts.
 */
#include "client/updater_job.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <set>

#include "client/read_buffers.hpp"
#include "client/updater_journals.hpp"
#include "client/updater_lock.hpp"
#include "client/updater_staging.hpp"
#include "client/updater_transaction.hpp"
#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "platform/disk_space.hpp"
#include "release/release_pointer.hpp"
#include "support/random.hpp"
#include "support/unicode.hpp"

namespace tarnell::client {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What the preparation leaves for the rest of the job; read-only once it is done.
struct Prepared {
  // Empty until prepare takes the lock. It then stays held until run_job ends, so the copying, the
  // download and the swap all work under the same lock.
  std::optional<UpdateLock> lock;
  std::vector<std::string> paths;          // per file ordinal: the release path
  std::vector<std::string> staging_paths;  // per file ordinal
  std::vector<std::uint64_t> sizes;        // per file ordinal
  // Block hash to the list of (file ordinal, offset) pairs where its bytes belong. Shared because
  // the fetch context holds it as well.
  std::shared_ptr<BlockPlaces> places = std::make_shared<BlockPlaces>();
  std::vector<release::Chunk> unique;  // every distinct block, in order of first appearance
};

// Counts files rather than bytes, so the general and the file counters carry the same numbers.
void report_prepare(const ProgressSink& sink, std::uint32_t done, std::uint32_t total,
                    std::optional<std::string> file) {
  if (!sink) return;
  TransferProgress record;
  record.phase = "prepare";
  record.done = done;
  record.total = total;
  record.file = std::move(file);
  record.filesDone = done;
  record.filesTotal = total;
  sink(record);
}

// A record from the counters; during the swap its counts are the transaction's entries.
void report_progress(const UpdateProgress& progress, std::string_view phase, const ApplyProgress* step) {
  if (!progress.sink) return;
  const double elapsed = std::chrono::duration<double>(Clock::now() - progress.started).count();
  progress.counters->with([&](UpdateCounts& counts) {
    TransferProgress record;
    record.phase = std::string(phase);
    record.done = counts.diskBytes;
    record.total = counts.totalBytes;
    // An average over the whole time since preparation ended, local copying included: 10,000,000
    // network bytes after 4 seconds give 2,500,000 per second. The test avoids a division by zero
    // on a record made at once.
    record.speed = elapsed > 0 ? static_cast<double>(counts.networkBytes) / elapsed : 0;
    record.eta = -1;
    if (step) {
      record.done = step->done;
      record.total = step->total;
      record.file = std::string(step->path);
      record.filesDone = static_cast<std::uint32_t>(step->done);
      record.filesTotal = static_cast<std::uint32_t>(step->total);
    } else {
      // An index at or past the end leaves the record without a file name instead of reading
      // outside the lists.
      if (counts.currentFile < counts.files.size()) {
        record.file = progress.paths[counts.currentFile];
        record.fileDone = counts.files[counts.currentFile].done;
        record.fileTotal = counts.files[counts.currentFile].size;
      }
      record.filesDone = counts.filesDone;
      record.filesTotal = static_cast<std::uint32_t>(counts.files.size());
    }
    record.waitingForNetwork = !counts.waiting.empty();
    record.transferId = progress.transfer_id;
    record.elapsedSeconds = elapsed;
    record.networkBytes = counts.networkBytes;
    record.diskBytes = counts.diskBytes;
    record.downloadDone = counts.networkBytes;
    record.downloadTotal = counts.downloadTotal;
    progress.sink(record);
  });
}

// Steps from the service folder's place to the staging files (blocking).
Status prepare(const UpdatePlan& plan, const UpdateChannel& channel, const CancellationToken& token,
               const ProgressSink& sink, Prepared& out) {
  const fs::path& root = plan.client_folder;
  const release::Manifest& manifest = plan.release.manifest;
  // Comes before the lock, so a folder that is refused is never locked.
  TARNELL_TRY(check_service_folder_apart_from_launcher(root, channel.launcher_folder));
  out.lock.emplace(TARNELL_TRY(lock_client_update_exclusive(root)));
  const UpdateLock& lock = *out.lock;
  // A replacement that an earlier run left unfinished is settled first, so that the journal and
  // the staging files below are made against a settled client folder.
  TARNELL_TRY(recover_client_transaction(root, channel.launcher_folder, lock.client(), lock.service()));
  // Comes before the journal is written: a plan with a refused path leaves the stored journal and
  // its staging files as they were.
  TARNELL_TRY(check_update_paths(root, channel.launcher_folder, plan));

  const auto count = static_cast<std::uint32_t>(plan.files_to_fetch.size());
  std::vector<PlannedFile> planned;
  planned.reserve(count);
  for (std::uint32_t index : plan.files_to_fetch) {
    // The checked access throws on an index outside the manifest; the unchecked lookups by the
    // same indexes further on rely on it.
    const release::File& file = manifest.files.at(index);
    out.paths.push_back(file.path);
    out.sizes.push_back(file.size);
  }
  // A separate loop, run once out.paths has stopped growing: growth moves the strings, which would
  // break an entry that refers to them instead of copying them.
  for (std::uint32_t k = 0; k < count; ++k) planned.push_back({out.paths[k], out.sizes[k]});
  // Must come before the loop that prepares the staging files, so that each of them is named by
  // the journal from the start and a later run can find it.
  TARNELL_TRY(replace_download_journal(root, channel.launcher_folder, manifest.version, out.paths, lock.client(),
                                       lock.service()));

  // Counted after the journal step has removed staging files no longer planned, and before new
  // ones are prepared. The free space is read after that removal too, so the room it gave back is
  // included.
  const std::uint64_t staged = TARNELL_TRY(count_staged_bytes(lock.client(), lock.service(), planned));
  auto space = TARNELL_TRY(platform::disk_space(root));
  if (!space) return fail(core::with_file_path(Error::from_os(ENOENT), root.string()));
  TARNELL_TRY(check_free_space(plan.write_bytes, staged, space->free_bytes));

  for (std::uint32_t k = 0; k < count; ++k) {
    if (token.is_cancelled()) return fail(cancelled_error());
    const release::File& file = manifest.files[plan.files_to_fetch[k]];
    out.staging_paths.push_back(TARNELL_TRY(prepare_staging_file(lock.client(), lock.service(), file.path, file.size)));
    // Offsets are the running sum of block sizes. For a file of blocks A (100 bytes), B (50) and A
    // again, A gets the places 0 and 150, B gets 100, and `unique` receives A and B once each.
    std::uint64_t offset = 0;
    for (std::uint32_t index : file.chunks) {
      const release::Chunk& chunk = manifest.chunks.at(index);
      auto [entry, added] = out.places->try_emplace(chunk.hash.str());
      if (added) out.unique.push_back(chunk);
      entry->second.push_back({k, offset});
      offset += chunk.size;
    }
    report_prepare(sink, k + 1, count, file.path);
  }
  return {};
}

// The blocks that lie on the disk already, copied into their places; the others are returned,
// in order, for downloading (blocking).
Result<std::vector<release::Chunk>> copy_local_blocks(const UpdatePlan& plan, const Prepared& prepared,
                                                      StagingFiles& staging, UpdateCounters& counters,
                                                      const UpdateProgress& progress, const CancellationToken& token) {
  const UpdateLock& lock = *prepared.lock;
  std::vector<release::Chunk> download;
  for (const release::Chunk& chunk : prepared.unique) {
    if (token.is_cancelled()) return fail(cancelled_error());
    bool copied = false;
    if (auto found = plan.local_blocks.find(chunk.hash.view()); found != plan.local_blocks.end()) {
      // The places are tried in turn until one still yields the block; it goes to the download
      // list only when none does. A failed read merely moves on, but a failed write ends the whole
      // pass.
      for (const LocalPlace& place : found->second) {
        auto bytes = read_local_block(lock.client(), lock.service(), place, chunk.hash.view(), chunk.size);
        if (!bytes) continue;  // changed or gone since the inspection: downloaded instead
        TARNELL_TRY(write_verified_block(chunk.hash.view(), *bytes, staging, *prepared.places, counters, token));
        report_update_progress(progress, "copy");
        copied = true;
        break;
      }
    }
    if (!copied) download.push_back(chunk);
  }
  return download;
}

// The error that ends the download: the first in order of completion. A fetch that fails
// cancels the block token before it returns, so another fetch may end with the cancellation
// first; the failure that caused it takes the cancellation's place.
struct DownloadOutcome {
  std::mutex mutex;
  std::optional<Error> error;

  void keep(Error e) {
    std::lock_guard lock(mutex);
    // A cancellation kept first gives way to a later real failure; a real failure once kept is not
    // replaced by anything.
    if (!error || (error->is_cancelled() && !e.is_cancelled())) error = std::move(e);
  }
};

// The parameters are taken by value because the task runs on after the loop that spawned it has
// moved to the next block. Exceptions become an ordinary failed result, so the permit is given
// back on every path.
Task<void> download_task(std::shared_ptr<const BlockFetchContext> context, release::Chunk chunk,
                         std::shared_ptr<Semaphore> permits, std::shared_ptr<DownloadOutcome> outcome) {
  Status result;
  try {
    result = co_await fetch_release_block(context, chunk);
  } catch (const std::exception& e) {
    result = fail(Error::wrap("Загрузка блока прервалась сбоем", Error(e.what())));
  } catch (...) {
    result = fail(Error("Загрузка блока прервалась сбоем"));
  }
  permits->release();
  if (!result) {
    outcome->keep(std::move(result).error());
    // Also covers a fetch that ended in an exception, so that the remaining tasks and the loop
    // waiting for a permit stop as well.
    context->block_token.cancel();
  }
}

// The swap: begin, apply (recovered at once when it fails), and the end of the download journal
// (blocking).
Status swap_in(const UpdatePlan& plan, const Prepared& prepared, const UpdateChannel& channel,
               const CancellationToken& token, const UpdateProgress& progress) {
  const fs::path& root = plan.client_folder;
  const release::Manifest& manifest = plan.release.manifest;
  const UpdateLock& lock = *prepared.lock;
  auto transaction =
      TARNELL_TRY(begin_client_transaction(root, prepared.paths, plan.removals, channel.launcher_folder, lock));
  std::vector<ReleaseFileFacts> facts;
  facts.reserve(plan.files_to_fetch.size());
  // Built in the order of files_to_fetch, which is also the order of prepared.paths given to the
  // transaction.
  for (std::uint32_t index : plan.files_to_fetch)
    facts.push_back(release_file_facts(manifest.files[index], std::span<const release::Chunk>(manifest.chunks)));
  std::string buffer(kReadBufferBytes, '\0');
  ApplyRequest request{facts, manifest.version, plan.language, token, {}, std::span<char>(buffer)};
  if (progress.sink)
    request.progress = [&progress](const ApplyProgress& step) { report_progress(progress, "apply", &step); };
  // Recovery runs while the lock is still held. If it succeeds, the caller gets the error of the
  // failed swap; if it fails too, its own error is returned instead.
  if (auto applied = apply_staged_files(transaction, request); !applied) {
    TARNELL_TRY(recover_client_transaction(root, channel.launcher_folder, lock.client(), lock.service()));
    return applied;
  }
  // The stored journal names exactly these paths, since prepare wrote it under this same lock.
  // Keeping them all means that only the journal file is removed here.
  std::set<std::string> keep;
  for (const auto& path : prepared.paths) keep.insert(unicode_lower(path));
  return clear_download_journal(root, channel.launcher_folder, keep, lock.client(), lock.service());
}

// The job itself; the lock it takes ends with it.
Task<Status> run_job(const UpdatePlan& plan, const ProgressSink& sink, const UpdateChannel& channel,
                     const CancellationToken& token) {
  if (token.is_cancelled()) co_return fail(cancelled_error());
  if (plan.release.stale) co_return fail(std::string(kStaleUpdateRefused));
  // Checked here so that an expired pointer costs no work, and again before the swap, because a
  // long download can outlast it.
  if (auto fresh = release::check_pointer_not_expired(plan.release.pointer); !fresh) co_return fresh;
  const auto count = static_cast<std::uint32_t>(plan.files_to_fetch.size());
  report_prepare(sink, 0, count, std::nullopt);

  // Lives in the coroutine's frame; the blocking steps may capture it by reference because each is
  // awaited before the frame can end.
  Prepared prepared;
  auto preparation = [&] { return prepare(plan, channel, token, sink, prepared); };
  if (auto ready = co_await run_blocking(preparation); !ready) co_return ready;

  auto shared_progress = std::make_shared<UpdateProgress>();
  UpdateProgress& progress = *shared_progress;
  progress.started = Clock::now();
  progress.transfer_id = random_hex_token();
  progress.counters = std::make_shared<UpdateCounters>(prepared.sizes, plan.download_bytes);
  progress.paths = prepared.paths;
  progress.sink = sink;
  auto staging = std::make_shared<StagingFiles>(prepared.lock->shared_folder(), prepared.staging_paths);

  auto local_pass = [&] { return copy_local_blocks(plan, prepared, *staging, *progress.counters, progress, token); };
  auto download = co_await run_blocking(local_pass);
  if (!download) co_return fail(std::move(download).error());
  // The amount to fetch is settled only now, since a block the plan expected on the disk may have
  // turned out unreadable. It sums the packed sizes, not the unpacked ones: 300, 500 and 200 give
  // 1,000.
  std::uint64_t packed = 0;
  for (const auto& chunk : *download) packed += chunk.packed;
  progress.counters->with([packed](UpdateCounts& counts) { counts.downloadTotal = packed; });

  if (!download->empty()) {
    auto context = std::make_shared<BlockFetchContext>();
    context->http = channel.http;
    context->sources = channel.sources;
    context->limiter = std::make_shared<SpeedLimiter>(channel.rate);
    context->counters = progress.counters;
    context->report = [shared_progress](std::string_view phase) { report_update_progress(*shared_progress, phase); };
    // A token of its own lets one failed fetch stop the others, while run_client_update still
    // judges by the job's token whether to discard the update.
    context->block_token = token.child();
    context->staging = staging;
    context->places = prepared.places;
    context->buffers = std::make_shared<BlockBuffers>();
    context->settings = channel.fetch;
    const CancellationToken block_token = context->block_token;

    auto executor = co_await asio::this_coro::executor;
    // A setting of 0 becomes 1, 6 stays 6 and 40 becomes 16.
    const std::size_t width = std::clamp<std::uint32_t>(channel.parallel, 1, kMaxParallelDownloads);
    // `width` blocks downloading at once, and as many more being decoded, hashed and written
    // while the next ones arrive: at most twice that many blocks in memory.
    context->connections = std::make_shared<Semaphore>(executor, width);
    auto permits = std::make_shared<Semaphore>(executor, 2 * width);
    auto outcome = std::make_shared<DownloadOutcome>();
    TaskSet tasks(executor);
    for (const release::Chunk& chunk : *download) {
      Status permit = co_await permits->acquire(block_token);
      if (!permit) break;  // a fetch failed, or the job is paused or cancelled
      tasks.spawn(download_task(context, chunk, permits, outcome));
    }
    // Started tasks still use the staging files and the outcome, even when the loop stopped early.
    // Only after this wait may the files be released and the error be read without its mutex.
    co_await tasks.wait();
    context.reset();
    staging->release();
    if (outcome->error) co_return fail(std::move(*outcome->error));
  }
  // Covers the run in which no block had to be downloaded; after a download it is a repeated call.
  // Either way the release comes before swap_in.
  staging->release();

  // The download loop can stop on a cancelled token without any task having kept an error. Without
  // this check the swap would then start with blocks missing.
  if (token.is_cancelled()) co_return fail(cancelled_error());
  if (auto fresh = release::check_pointer_not_expired(plan.release.pointer); !fresh) co_return fresh;
  auto swap = [&] { return swap_in(plan, prepared, channel, token, progress); };
  co_return co_await run_blocking(swap);
}

}  // namespace

Status check_update_paths(const fs::path& client_folder, const std::optional<fs::path>& launcher_folder,
                          const UpdatePlan& plan) {
  std::vector<std::string> paths;
  paths.reserve(plan.files_to_fetch.size());
  for (std::uint32_t index : plan.files_to_fetch) paths.push_back(plan.release.manifest.files.at(index).path);
  TARNELL_TRY(core::check_update_target(client_folder, paths, launcher_folder));
  return core::check_update_target(client_folder, plan.removals, launcher_folder);
}

Status check_free_space(std::uint64_t write_bytes, std::uint64_t staged_bytes, std::uint64_t free_bytes) {
  // The comparison keeps the unsigned subtraction from wrapping when more is staged than will be
  // written; then only the margin is needed. With 100 MiB to write and 40 MiB staged, 60 + 64 =
  // 124 MiB are required, and exactly that much free space passes.
  const std::uint64_t needed = (write_bytes > staged_bytes ? write_bytes - staged_bytes : 0) + kFreeSpaceMargin;
  if (free_bytes < needed) return fail("Недостаточно места: требуется " + std::to_string(needed) + " байт");
  return {};
}

void report_update_progress(const UpdateProgress& progress, std::string_view phase) {
  report_progress(progress, phase, nullptr);
}

// Takes its arguments by value so that they live in this coroutine's frame, since run_job holds
// only references to them.
Task<Status> run_client_update(UpdatePlan plan, ProgressSink progress, UpdateChannel channel, CancellationToken token,
                               CancelRequested cancel_requested) {
  Status result = co_await run_job(plan, progress, channel, token);
  // Runs after run_job has ended and its lock is gone. The token decides, not the result, so a
  // cancel that arrives when the swap has already succeeded leads here too.
  if (token.is_cancelled() && cancel_requested && cancel_requested()) {
    auto discard = [&plan, &channel] {
      return discard_unfinished_client_update(plan.client_folder, channel.launcher_folder);
    };
    if (auto discarded = co_await run_blocking(discard); !discarded) co_return discarded;
  }
  co_return result;
}

}  // namespace tarnell::client
