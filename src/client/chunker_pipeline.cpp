#include "client/chunker_pipeline.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "support/hex.hpp"
#include "support/sha256.hpp"

namespace tarnell::client::detail {
namespace {

// Handing blocks to the helper in batches of at least this many bytes (or kChunkJobSlots / 2
// blocks) keeps tiny blocks of a given layout from waking it once per block.
constexpr std::size_t kPublishBytes = 262'144;

struct Job {
  std::uint64_t offset = 0;
  std::size_t size = 0;
  Sha256Digest digest{};
  bool hashed = false;  // by the helper; under the mutex
};

// Jobs are numbered from 0 in file order; job j lives in slot j % kChunkJobSlots. Every number
// below `cut_` has been cut, below `published_` handed to the helper, below `claimed_` taken by
// the helper or the caller for hashing, and below `reported_` given to the consumer. The bytes of
// the jobs from `reported_` on and of the window being cut are held in the ring, file offset x
// at ring position x % ring size.
// The caller waits only for a job the helper is hashing: one that nobody has taken yet it hashes
// itself. So a helper that gets no processor (a loaded machine) slows the call to the speed of
// hashing on one thread, not below it.
class Pipeline {
 public:
  Pipeline(ChunkSource& file, std::uint64_t file_size, BlockCutter& cutter, const ChunkConsumer& consume,
           HashThread threads)
      : file_(file),
        file_size_(file_size),
        cutter_(cutter),
        consume_(consume),
        ring_bytes_(static_cast<std::size_t>(
            std::min<std::uint64_t>(file_size, threads == HashThread::caller ? kMaxChunkBytes : kChunkRingBytes))),
        ring_(std::make_unique_for_overwrite<std::uint8_t[]>(ring_bytes_)) {
    if (threads == HashThread::helper_for_large_files && file_size >= kChunkHelperFromBytes) {
      try {
        helper_ = std::thread([this] { hash_jobs(); });
      } catch (const std::system_error&) {
        // No thread to be had (a process or memory limit): the caller hashes, as for small files.
      }
    }
  }

  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Joins the helper on every way out of run(), an exception of the source or consumer included.
  ~Pipeline() {
    if (!helper_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      to_helper_.notify_one();
    }
    helper_.join();
  }

  Status run() {
    std::uint64_t offset = 0;
    while (offset < file_size_) {
      const std::size_t window = cutter_.window(offset);
      while (held_end_ < offset + window) {
        // The ring is full of blocks not yet reported: the oldest must go first.
        if (held_end_ - held_start(offset) == ring_bytes_) {
          TARNELL_TRY(report_oldest());
          continue;
        }
        auto read = read_some(offset, offset + window);
        if (!read) {
          TARNELL_TRY(report_all());
          return read;
        }
      }
      if (cut_ - reported_ == kChunkJobSlots) TARNELL_TRY(report_oldest());
      const auto [first, second] = pieces(offset, window);
      Job& job = jobs_[cut_ % kChunkJobSlots];
      job.offset = offset;
      job.size = cutter_.cut(first, second);
      job.hashed = false;  // the helper claims this slot only once it is published
      ++cut_;
      offset += job.size;
      if (!helper_.joinable()) {
        hash(job, caller_sha_);
        TARNELL_TRY(report(job));
        continue;
      }
      unpublished_bytes_ += job.size;
      if (unpublished_bytes_ >= kPublishBytes || cut_ - published_ >= kChunkJobSlots / 2) publish();
      TARNELL_TRY(report_hashed());
    }
    return report_all();
  }

 private:
  // The file offset of the first byte still needed: the oldest unreported block's, or `offset`.
  std::uint64_t held_start(std::uint64_t offset) const {
    return reported_ < cut_ ? jobs_[reported_ % kChunkJobSlots].offset : offset;
  }

  // One read into the ring towards file offset `end`, for the window of the block at `offset`, as
  // much as the room and the ring's end allow.
  Status read_some(std::uint64_t offset, std::uint64_t end) {
    const std::size_t at = static_cast<std::size_t>(held_end_ % ring_bytes_);
    const std::uint64_t room = ring_bytes_ - (held_end_ - held_start(offset));
    const std::size_t want =
        static_cast<std::size_t>(std::min({end - held_end_, room, std::uint64_t{ring_bytes_ - at}}));
    auto n = file_.read({ring_.get() + at, want});
    if (!n) return std::unexpected(std::move(n).error());
    if (*n == 0) return fail("Файл короче ожидаемого размера");
    held_end_ += std::min(*n, want);
    return {};
  }

  // The held bytes [offset, offset + n) as two consecutive pieces of the ring.
  std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>> pieces(std::uint64_t offset,
                                                                                 std::size_t n) const {
    const std::size_t at = static_cast<std::size_t>(offset % ring_bytes_);
    const std::size_t first = std::min(n, ring_bytes_ - at);
    return {{ring_.get() + at, first}, {ring_.get(), n - first}};
  }

  void hash(Job& job, Sha256& sha) const {
    const auto [first, second] = pieces(job.offset, job.size);
    sha.update(first);
    sha.update(second);
    job.digest = sha.finish();
  }

  Status report(const Job& job) {
    ++reported_;
    return consume_(ChunkSpan{job.offset, job.size, to_hex(job.digest)});
  }

  // Signals are sent under the lock throughout, so that a thread checker sees every wake-up
  // paired with the state it announces; it costs nothing measurable at one signal per block.
  void publish() {
    std::lock_guard lock(mutex_);
    published_ = cut_;
    unpublished_bytes_ = 0;
    to_helper_.notify_one();
  }

  // Reports the jobs the helper has finished, in order, without waiting.
  Status report_hashed() {
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (reported_ == claimed_ || !jobs_[reported_ % kChunkJobSlots].hashed) return {};
      }
      TARNELL_TRY(report(jobs_[reported_ % kChunkJobSlots]));
    }
  }

  // Reports the oldest unreported job: waits for it if the helper is hashing it, else hashes it.
  Status report_oldest() {
    Job& job = jobs_[reported_ % kChunkJobSlots];
    if (helper_.joinable()) {
      if (published_ < cut_) publish();
      std::unique_lock lock(mutex_);
      if (claimed_ == reported_) {
        claimed_ = reported_ + 1;
        lock.unlock();
        hash(job, caller_sha_);
      } else {
        to_caller_.wait(lock, [&] { return job.hashed; });
      }
    }
    return report(job);
  }

  Status report_all() {
    while (reported_ < cut_) TARNELL_TRY(report_oldest());
    return {};
  }

  // The helper thread: takes the published jobs that the caller has not taken, in order, and
  // hashes them until stopped.
  void hash_jobs() {
    std::unique_lock lock(mutex_);
    for (;;) {
      to_helper_.wait(lock, [&] { return stop_ || claimed_ < published_; });
      if (stop_) return;
      Job& job = jobs_[claimed_++ % kChunkJobSlots];
      lock.unlock();
      hash(job, helper_sha_);
      lock.lock();
      job.hashed = true;
      to_caller_.notify_one();
    }
  }

  ChunkSource& file_;
  const std::uint64_t file_size_;
  BlockCutter& cutter_;
  const ChunkConsumer& consume_;
  const std::size_t ring_bytes_;
  const std::unique_ptr<std::uint8_t[]> ring_;
  std::uint64_t held_end_ = 0;  // file offset after the last byte read into the ring
  std::array<Job, kChunkJobSlots> jobs_{};
  Sha256 caller_sha_;
  Sha256 helper_sha_;  // made here, so that the helper itself allocates nothing and cannot throw

  // The caller's own.
  std::uint64_t cut_ = 0;
  std::uint64_t reported_ = 0;
  std::size_t unpublished_bytes_ = 0;

  std::mutex mutex_;
  std::condition_variable to_helper_;  // a job was published, or stop_
  std::condition_variable to_caller_;  // a job was hashed
  std::uint64_t published_ = 0;        // written under mutex_ by the caller
  std::uint64_t claimed_ = 0;          // under mutex_
  bool stop_ = false;

  std::thread helper_;  // last: started after everything it uses exists, joined before it goes
};

}  // namespace

Status run_chunk_pipeline(ChunkSource& file, std::uint64_t file_size, BlockCutter& cutter, const ChunkConsumer& consume,
                          HashThread threads) {
  if (file_size == 0) return {};
  Pipeline pipeline(file, file_size, cutter, consume, threads);
  return pipeline.run();
}

}  // namespace tarnell::client::detail
