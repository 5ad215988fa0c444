#pragma once
// The release for a game start: the launch checks of the configuration validated again, then
// the release loaded and the client folder inspected with them.

#include "client/release_descriptions.hpp"
#include "client/updater_inspection.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {

// Validates and lowercases `launch.settings` (check_launch_check_set; its error ends the call),
// then loads the release descriptions with them as the request's launch check.
Task<Result<UpdatePlan>> load_client_release_for_launch(LaunchCheck launch, ReleaseLoadRequest request);

}  // namespace tarnell::client
