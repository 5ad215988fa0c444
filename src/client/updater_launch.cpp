/*
 * Guards the release load with the launch check: rejected settings return before the request is
 * touched, accepted ones travel inside it to the loader.
 */
#include "client/updater_launch.hpp"

#include "core/launch_check_set.hpp"

namespace tarnell::client {

Task<Result<UpdatePlan>> load_client_release_for_launch(LaunchCheck launch, ReleaseLoadRequest request) {
  if (auto checked = core::check_launch_check_set(launch.settings); !checked)
    co_return std::unexpected(std::move(checked).error());
  request.launch = std::move(launch);
  co_return co_await load_release_descriptions(std::move(request));
}

}  // namespace tarnell::client
