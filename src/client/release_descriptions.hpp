#pragma once
// The release for one client operation (a check, a verification, an update or repair, a game
// start): the release check, the fallback to the last verified release for an offline game
// start, and the client inspection run on it on the blocking pool.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "core/model_config.hpp"
#include "release/release_check.hpp"
#include "release/release_publication.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// What the inspection may do with the client folder; the numbers are fixed (0 and 2 from the
// session controller, 0 and 1 from the command line).
enum class InspectionMode : std::uint8_t {
  writing = 0,         // may write; the pointer must be fresh
  read_only = 1,       // writes nothing
  writing_stale = 2,   // may write; an expired pointer equal to the accepted one is acceptable
};

// A game start being prepared: the loader it will start and the launch checks, as validated
// and lowercased by the game-launch side.
struct LaunchCheck {
  std::string loader_path;
  core::LaunchVerification settings;
};

struct ReleaseLoadRequest {
  std::filesystem::path client_folder;  // must be absolute
  release::ReleaseChannel channel;
  std::optional<std::filesystem::path> launcher_folder;
  std::optional<LaunchCheck> launch;  // present when a game start is being prepared
  bool full_verification = false;
  InspectionMode mode = InspectionMode::writing;
  bool offline_start_allowed = false;  // only a game start sets it
  std::string language;                // the chosen game language code
  CancellationToken cancel;
};

// What the release loading hands the client inspection, all of it owned. The inspection's own
// request takes these fields over; the progress sink is not among them yet: until the progress
// record exists, the caller's inspection function carries its own sink.
struct InspectionInput {
  std::filesystem::path client_folder;
  release::VerifiedRelease release;  // its stale flag included
  std::optional<std::filesystem::path> launcher_folder;
  std::optional<LaunchCheck> launch;
  std::string language;
  CancellationToken cancel;
  bool offline_release = false;  // taken from the stored copy for an offline start
  bool full_verification = false;
  InspectionMode mode = InspectionMode::writing;
};

// The client inspection: blocking, run on the blocking pool; its result is the update plan.
template <class Plan>
using ClientInspection = std::function<Result<Plan>(InspectionInput)>;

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

InspectionInput make_inspection_input(const ReleaseLoadRequest& request, LoadedRelease loaded);

// "Проверка клиента прервалась сбоем": the inspection ended with an exception.
Error inspection_crashed(const std::exception* reason);

// Loads the release and runs `inspect` on it as one task of the blocking pool; returns its plan.
template <class Plan>
Task<Result<Plan>> load_release_descriptions(ReleaseLoadRequest request, ClientInspection<Plan> inspect) {
  auto loaded = co_await load_release_for_inspection(request);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  InspectionInput input = make_inspection_input(request, std::move(*loaded));
  auto run = [&inspect, &input]() -> Result<Plan> {
    try {
      return inspect(std::move(input));
    } catch (const std::exception& e) {
      return std::unexpected(inspection_crashed(&e));
    } catch (...) {
      return std::unexpected(inspection_crashed(nullptr));
    }
  };
  co_return co_await run_blocking(run);
}

}  // namespace tarnell::client
