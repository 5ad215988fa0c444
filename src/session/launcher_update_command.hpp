#pragma once
// The page commands that act on what launcher update steps left behind: `maintenanceIdle`
// (switch in a newer interface package while the page is idle) and `launcherUpdate` (send a
// portable copy to the web site when a newer launcher is known, run a step now, or hand over to a
// verified package); and one launcher update step in the background.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "webhost/launcher_update_step.hpp"

namespace tarnell::session {

inline constexpr std::string_view kPageReloadScript = "location.reload()";

// What the commands reach outside the context.
struct UpdateCommandDesk {
  webhost::UpdateStepPage page;
  PageDesk desk;                                // the page's desk: links and state snapshots
  std::function<void()> start_interface_trial;  // the trial watchdog
  // Ends the launcher after a hand-over (code 0); none: the launcher keeps running.
  std::function<void()> exit_launcher;
};

// The hand-over to the verified package that is pending: the launcher marked busy, the applying
// status sent, the package applied beside the launcher folder, then the exit. A failure marks
// the entry failed and is returned.
Task<Status> apply_pending_launcher_update(UpdateCommandDesk desk, const Host& host);

// `message` is the page command object; its "command" is `launcherUpdate` or `maintenanceIdle`.
// The router has already refused it while the launcher is busy or the game runs.
Task<Status> run_launcher_update_command(UpdateCommandDesk desk, const Host& host, nlohmann::json message);

// Runs one launcher update step on `executor` in the background; its error reaches the page as a
// notice.
void spawn_launcher_update_step(const asio::any_io_executor& executor, platform::App app, const Host& host);

}  // namespace tarnell::session
