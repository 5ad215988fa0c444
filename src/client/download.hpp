#pragma once
// The block fetcher: downloads one block of a signed client release from the release sources in
// turn, proves it against the manifest (decoded length and SHA-256) and only then writes it into
// every place of the staged files; transient network trouble is retried without bound, other
// failures a few times, and all fetches of one update share one speed limit.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "client/updater_counters.hpp"
#include "client/updater_staging.hpp"
#include "core/net.hpp"
#include "release/release_manifest.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::chrono::milliseconds kBlockHeadTimeLimit{20'000};  // connect, send, reply head
inline constexpr std::chrono::milliseconds kBlockReadTimeLimit{15'000};  // each piece of the body
inline constexpr std::chrono::seconds kRetryAfterCap{60};
inline constexpr std::uint32_t kMaxCountedFailures = 5;  // the fifth ends the fetch

inline constexpr std::string_view kNoBlockSource = "Не задан источник блоков";
inline constexpr std::string_view kBadBlockLength = "Неверный Content-Length блока";
inline constexpr std::string_view kBlockTooLong = "Блок превышает размер";
inline constexpr std::string_view kBlockTooShort = "Размер сжатого блока не совпадает";
inline constexpr std::string_view kBlockHashMismatch = "Хеш блока не совпадает";
inline constexpr std::string_view kBlockGivenUp = "Не удалось получить проверенный блок: ";

// The download rate of one update job, shared by all its fetches: each received piece books
// its transmission time on one schedule, and the receiving is held until its booked end, so
// the fetches together never exceed the rate. The schedule's lock is held only for booking.
class SpeedLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  // `rate` in bytes per second; 0 is no limit.
  explicit SpeedLimiter(std::uint64_t rate);

  std::uint64_t rate() const { return rate_; }
  // Books `bytes`: start = the later of now and the schedule's end; the end moves to start +
  // bytes / rate. Returns the new end, until which the receiving waits (no limit: the epoch).
  Clock::time_point book(std::uint64_t bytes);

 private:
  std::uint64_t rate_;
  std::mutex mutex_;
  Clock::time_point next_;
};

// Buffers of received and decoded blocks, kept for the next block: a buffer of megabytes that is
// returned to the system after each block costs mapping, page faults and zeroed pages again for
// the next one. A fetch holds at most two; at most 32 are kept.
class BlockBuffers {
 public:
  std::string take();
  void give(std::string buffer);

 private:
  std::mutex mutex_;
  std::vector<std::string> free_;
};

// Called with a phase ("download") whenever the fetch has news for the job's progress report.
using UpdateProgressReport = std::function<void(std::string_view phase)>;

// Under the counters' lock: `bytes` join networkBytes, and the block joins the waiting set
// (waiting) or leaves it. Then the progress report runs with phase "download".
void record_block_traffic(UpdateCounters& counters, std::string_view hash, std::uint64_t bytes, bool waiting,
                          const UpdateProgressReport& report);

// The wait hint of a `Retry-After` value: an unsigned decimal number of seconds with at most one
// leading '+', capped at 60 s; anything else (a date, a sign '-', a fraction, spaces, characters
// outside visible ASCII and tabs, an overflow) is 0.
std::chrono::seconds retry_after_hint(std::string_view value);

// The waits after failed attempts: transient k (1, 2, ...) waits 1, 2, 4, 8, 8 ... s; counted
// c (1 to 4) waits 0.5, 1, 2, 4 s.
std::chrono::milliseconds transient_back_off(std::uint32_t k);
std::chrono::milliseconds counted_back_off(std::uint32_t c);

// The address of a block on a source: `chunks/<hash[0..2]>/<hash>` resolved against the source
// (which must pass the https rule); with `retry`, a `retry=<32 hex>` parameter of its own.
Result<std::string> block_address(std::string_view source, std::string_view hash, bool retry);

// A wait between two attempts, ended early by the token ("Операция отменена").
using AttemptWait = std::function<Task<Status>(std::chrono::milliseconds, const CancellationToken&)>;

// The limits of one fetch; tests shorten them and record the waits.
struct BlockFetchSettings {
  std::chrono::milliseconds head_time_limit = kBlockHeadTimeLimit;
  std::chrono::milliseconds read_time_limit = kBlockReadTimeLimit;
  AttemptWait wait;  // empty: sleep_for with the token
};

// What every fetch of one update job shares.
struct BlockFetchContext {
  core::ApiClient http;              // the channel's client; on a closed channel with its permit source
  std::vector<std::string> sources;  // the release address first, then each mirror
  std::shared_ptr<SpeedLimiter> limiter;
  std::shared_ptr<UpdateCounters> counters;
  UpdateProgressReport report;    // the job's progress report
  CancellationToken block_token;  // watched by every fetch, cancelled by any that fails
  std::shared_ptr<StagingFiles> staging;
  std::shared_ptr<const BlockPlaces> places;
  std::shared_ptr<BlockBuffers> buffers;  // none: every block gets buffers of its own
  BlockFetchSettings settings;
  // When given, the connections the fetches share: a fetch holds one through its attempts and
  // the waits between them until a reply has brought the whole block, and proves and writes
  // the block without it, so that the next block is on its way while this one is decoded,
  // hashed and written.
  std::shared_ptr<Semaphore> connections;
};

// Downloads `block`, proves it and writes it to all its places. Attempt n (from 0) uses source
// n mod the number of sources. Transient failures (HTTP 408, 429, 500 to 599, a time-out, a
// connection or body-transfer failure) are retried without limit after max(Retry-After hint,
// back-off); other failures ("HTTP <status>", the length, size, codec and hash checks, decoder
// errors, a TLS failure, other permit errors) are counted, and the fifth ends the fetch with
// "Не удалось получить проверенный блок: <last error>". A permit refused with 401 or 403, an
// address error, a write error and the block token end it at once. Every failure cancels the
// block token. Nothing reaches the staging files before the proof.
// Body pieces are counted and paced on the HTTP client's loop, and the progress report runs
// there too; decoding, hashing and writing run on the blocking pool.
Task<Status> fetch_release_block(std::shared_ptr<const BlockFetchContext> context, release::Chunk block);

}  // namespace tarnell::client
