#pragma once
// The release for one client operation (a check, a verification, an update or repair, a game
// start): the release check, the fallback to the last verified release for an offline game
// start, and the client inspection run on it on the blocking pool.

#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "client/transfer_progress.hpp"
#include "client/updater_inspection.hpp"
#include "release/release_check.hpp"
#include "release/release_publication.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

struct ReleaseLoadRequest {
  std::filesystem::path client_folder;  // must be absolute
  release::ReleaseChannel channel;
  std::optional<std::filesystem::path> launcher_folder;
  std::optional<LaunchCheck> launch;  // present when a game start is being prepared
  bool full_verification = false;
  bool every_file = false;  // the index excuses no file (see InspectionRequest)
  InspectionMode mode = InspectionMode::writing;
  bool offline_start_allowed = false;  // only a game start sets it
  ProgressSink progress;               // the inspection's progress, may be empty
  std::string language;                // the chosen game language code
  CancellationToken cancel;
};

// The release an inspection works from, and whether it was reloaded for an offline start.
struct LoadedRelease {
  release::VerifiedRelease release;
  bool offline = false;
};

// Everything before the inspection: the client folder must be absolute and its service folder
// apart from the launcher's; then the release check without a previous pointer, stale pointers
// acceptable for a game start or mode 2. When that fails with a retryable error, offline start
// is allowed, a game start is being prepared and nothing was cancelled, the last verified
// release is reloaded instead ("Нет кэша выпуска" when the channel keeps no manifest cache);
// otherwise its error ends the loading.
Task<Result<LoadedRelease>> load_release_for_inspection(const ReleaseLoadRequest& request);

// The inspection's request for the loaded release.
InspectionRequest make_inspection_request(const ReleaseLoadRequest& request, LoadedRelease loaded);

// "Проверка клиента прервалась сбоем": the inspection ended with an exception.
Error inspection_crashed(const std::exception* reason);

// Loads the release and inspects the client folder with it (inspect_client_folder) as one task of
// the blocking pool; returns the update plan.
Task<Result<UpdatePlan>> load_release_descriptions(ReleaseLoadRequest request);

// The same with `inspect` in place of inspect_client_folder, for tests of the loading alone.
using ClientInspection = std::function<Result<UpdatePlan>(InspectionRequest)>;
Task<Result<UpdatePlan>> load_release_descriptions(ReleaseLoadRequest request, ClientInspection inspect);

}  // namespace tarnell::client
