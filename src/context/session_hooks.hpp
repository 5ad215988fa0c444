#pragma once
// What the layers above the session give it at start: the desktop's window, tray and page outlet,
// the interface host's page check and launcher-update status, the launcher-update step and the
// periodic task. One record, built by the program's entry and kept in the session runtime.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "context/page_desk.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {
struct TransferProgress;
}

namespace tarnell::context {

struct Host;
struct SessionServices;

// What the game's watcher does with the main window after a start and after the game ended.
enum class GameWindowStep { Minimize, HideToTray, Restore };

// Every member is required: install_session_hooks refuses a record with an empty one.
struct SessionHooks {
  using Step = std::function<Task<Status>(const platform::App&, const Host&)>;
  using Command = std::function<Task<Status>(const platform::App&, const Host&, nlohmann::json)>;

  // The page outlet of the commands for an app: page messages, the state snapshot, the window,
  // the folder picker and the link opener.
  std::function<PageDesk(const platform::App&)> page_desk;
  // The interface host's page-readiness check of `ready` (bridge version, interface trial): false
  // when the page is not to be served further (a rejected trial interface is being replaced).
  std::function<Task<Result<bool>>(const platform::App&, const Host&, nlohmann::json)> check_page_ready;
  // One step of the launcher's own update.
  Step run_launcher_update_step;
  // `launcherUpdate` and `maintenanceIdle` once the router found a channel configured and no
  // operation running.
  Command run_launcher_update_command;
  // Starts the periodic background task (the first `ready` of a run).
  std::function<void(const platform::App&, const Host&)> start_background_task;
  // One step on the main window (Restore: show it and undo a minimize; HideToTray: hide it and
  // show the tray balloon in `language`). False when there is no main window, and then nothing
  // happened.
  std::function<bool(const platform::App&, GameWindowStep step, std::string_view language)> game_window;
  // The quit sequence.
  std::function<void(const platform::App&)> begin_quit;
  // Recomputes the tray from the running state after a state snapshot, and the same with the
  // progress record of a running operation, for the tray's status line.
  std::function<void(const platform::App&, const Host&)> refresh_tray;
  std::function<void(const platform::App&, const Host&, const client::TransferProgress&)> refresh_tray_progress;
};

// Success when every member is set, else "Сессия запущена без обработчика «<member>»" naming the
// first empty one.
Status check_session_hooks(const SessionHooks& hooks);

// Checks the record and puts it into the runtime; done once at start, before any task runs.
Status install_session_hooks(SessionServices& runtime, SessionHooks hooks);

// The page outlet of this run for `app` (the hooks' page_desk): every session command sends its
// page messages and state snapshots through it.
PageDesk page_outlet(const platform::App& app, const Host& host);

// The record of the runtime behind `host`. Ends the program when the start installed none: no
// session command runs without its hooks.
const SessionHooks& session_hooks(const Host& host);

}  // namespace tarnell::context
