/*
 * Gets a verified release, from the release check or from the stored copy for an offline game
 * start, then inspects the client folder against it to produce an update plan. Loading comes first
 * and its error ends the operation before any inspection. The reload and the inspection are
 * blocking work, so both go through run_blocking while the coroutine awaits them.
 */
#include "client/release_descriptions.hpp"

#include "client/updater_service.hpp"
#include "core/paths.hpp"

namespace tarnell::client {

// `request` is held by reference across the awaits, so the caller must keep it alive until the
// task ends; load_release_descriptions does so by owning it in its own frame.
Task<Result<LoadedRelease>> load_release_for_inspection(const ReleaseLoadRequest& request) {
  if (auto folder = core::require_absolute_folder(request.client_folder); !folder)
    co_return std::unexpected(std::move(folder).error());
  if (auto apart = check_service_folder_apart_from_launcher(request.client_folder, request.launcher_folder); !apart)
    co_return std::unexpected(std::move(apart).error());

  release::ReleaseCheckRequest check;
  // A copy, because `check` is moved into the release check and the offline path below still reads
  // the request's channel.
  check.channel = request.channel;
  check.stale_acceptable = request.launch.has_value() || request.mode == InspectionMode::writing_stale;
  check.cancel = request.cancel;
  auto checked = co_await release::fetch_verified_release(std::move(check));
  if (checked) {
    // Without a previous pointer the check always answers with a release.
    auto* verified = std::get_if<release::VerifiedRelease>(&*checked);
    if (verified == nullptr) co_return fail("Выпуск клиента не получен");
    co_return LoadedRelease{std::move(*verified), false};
  }

  Error error = std::move(checked).error();
  // For example, a retryable failure during a plain verification, with `launch` empty, is returned
  // as it is even if offline start is allowed.
  const bool offline = request.offline_start_allowed && request.launch && !request.cancel.is_cancelled() &&
                       release::is_retryable_error(error);
  if (!offline) co_return std::unexpected(std::move(error));
  if (!request.channel.manifest_cache_folder) co_return fail("Нет кэша выпуска");
  const auto& channel = request.channel;
  auto reload = [&channel] {
    return release::load_offline_release(channel.sources, channel.release_key, *channel.manifest_cache_folder,
                                         channel.state_folder);
  };
  auto stored = co_await run_blocking(reload);
  if (!stored) co_return std::unexpected(std::move(stored).error());
  co_return LoadedRelease{std::move(*stored), true};
}

InspectionRequest make_inspection_request(const ReleaseLoadRequest& request, LoadedRelease loaded) {
  InspectionRequest input;
  input.client_folder = request.client_folder;
  input.release = std::move(loaded.release);
  input.launcher_folder = request.launcher_folder;
  input.launch = request.launch;
  input.progress = request.progress;
  input.language = request.language;
  input.cancel = request.cancel;
  input.offline_release = loaded.offline;
  input.full_verification = request.full_verification;
  input.every_file = request.every_file;
  input.mode = request.mode;
  return input;
}

// A null `reason` stands for an exception not derived from std::exception and leaves the error
// without a cause. The text of what() is copied, so the result may outlive the exception.
Error inspection_crashed(const std::exception* reason) {
  Error crashed("Проверка клиента прервалась сбоем");
  if (reason != nullptr) crashed.cause = std::make_shared<const Error>(std::string(reason->what()));
  return crashed;
}

// Not a coroutine itself, it hands on the other one's task: GCC 12 (docs/development.md, "Coroutines under GCC 12").
Task<Result<UpdatePlan>> load_release_descriptions(ReleaseLoadRequest request) {
  return load_release_descriptions(std::move(request), ClientInspection(inspect_client_folder));
}

Task<Result<UpdatePlan>> load_release_descriptions(ReleaseLoadRequest request, ClientInspection inspect) {
  auto loaded = co_await load_release_for_inspection(request);
  if (!loaded) co_return std::unexpected(std::move(loaded).error());
  InspectionRequest input = make_inspection_request(request, std::move(*loaded));
  // Works by reference on this coroutine's frame, which stays in place while the call is awaited.
  // It may run only once, as it moves `input` away.
  auto run = [&inspect, &input]() -> Result<UpdatePlan> {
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
