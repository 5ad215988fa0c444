#pragma once
// The client update job: carries an update plan out under the client folder's exclusive lock:
// the download journal, a staging file beside every file to write, the blocks found on the disk,
// the others downloaded six at a time under one speed limit, and the swap under the replacement
// transaction. A pause or a failure leaves the journal and the staging files for the next run;
// a cancel discards them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/download.hpp"
#include "client/transfer_progress.hpp"
#include "client/updater_counters.hpp"
#include "client/updater_inspection.hpp"
#include "core/net.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

inline constexpr std::uint64_t kFreeSpaceMargin = 67'108'864;  // 64 MiB beyond what the files need
inline constexpr std::uint32_t kMaxParallelDownloads = 16;
inline constexpr std::string_view kStaleUpdateRefused = "Для обновления нужен свежий указатель выпуска";

// What the job takes of the client channel of the current mode.
struct UpdateChannel {
  core::ApiClient http;              // the shared client; on a closed channel with its permit source
  std::vector<std::string> sources;  // `releaseUrl`, then each of `mirrors`
  std::uint64_t rate = 0;            // bytes per second (the setting speedLimit × 1,048,576); 0: none
  std::uint32_t parallel = 6;        // block downloads at once (0 counts as 1, at most 16)
  std::optional<std::filesystem::path> launcher_folder;  // no file of the update may touch it
  BlockFetchSettings fetch;                              // time limits and waits of the block fetches
};

// Asked once the job has ended with its token cancelled: true when the user cancelled rather
// than paused (the session's cancel flag). The command line gives none.
using CancelRequested = std::function<bool()>;

// Runs the job and, when the token is cancelled and `cancel_requested` says so, discards the
// unfinished update (a failure of that replaces the job's own result). The session skips the
// call for a plan with nothing to fetch and nothing to remove.
Task<Status> run_client_update(UpdatePlan plan, ProgressSink progress, UpdateChannel channel, CancellationToken token,
                               CancelRequested cancel_requested = {});

// Every path of the files to fetch, then every removal, by the update-target rules: a safe join
// beneath the client folder, not in ".tarnell" and not a staging file ("Служебный путь в
// обновлении"), apart from the launcher folder ("Обновление пересекается с папкой лаунчера").
Status check_update_paths(const std::filesystem::path& client_folder,
                          const std::optional<std::filesystem::path>& launcher_folder, const UpdatePlan& plan);

// needed = write bytes − staged + 64 MiB; "Недостаточно места: требуется <needed> байт" when the
// free bytes fall short of it.
Status check_free_space(std::uint64_t write_bytes, std::uint64_t staged_bytes, std::uint64_t free_bytes);

// The job's progress reporter: a record built from the counters, under their lock, and handed
// to the sink while the lock is held, so records arrive one at a time, each a consistent whole.
struct UpdateProgress {
  std::shared_ptr<UpdateCounters> counters;
  std::vector<std::string> paths;  // per file ordinal
  std::string transfer_id;
  std::chrono::steady_clock::time_point started;
  ProgressSink sink;
};
void report_update_progress(const UpdateProgress& progress, std::string_view phase);

}  // namespace tarnell::client
