#pragma once
// What the layers above the session give it at start: the desktop's window, tray and page outlet,
// the interface host's page check and launcher-update status, the launcher-update step and the
// periodic task. One record, built by the program's entry and kept in the session runtime.

#include <cstdint>
#include <memory>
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

// What the program around the session does for it, one operation each; the desktop run is the
// one implementation of the program a player runs.
class SessionHooks {
 public:
  virtual ~SessionHooks() = default;

  // The page outlet of the commands for an app: page messages, the state snapshot, the window,
  // the folder picker and the link opener.
  virtual PageDesk page_desk(const platform::App& app) const = 0;
  // The interface host's page-readiness check of `ready` (bridge version, interface trial): false
  // when the page is not to be served further (a rejected trial interface is being replaced).
  virtual Task<Result<bool>> check_page_ready(const platform::App& app, const Host& host,
                                              nlohmann::json command) const = 0;
  // `launcherUpdate` and `maintenanceIdle` once the router found a channel configured and no
  // operation running.
  virtual Task<Status> run_launcher_update_command(const platform::App& app, const Host& host,
                                                   nlohmann::json command) const = 0;
  // Starts the periodic background task (the first `ready` of a run).
  virtual void start_background_task(const platform::App& app, const Host& host) const = 0;
  // One step on the main window (Restore: show it and undo a minimize; HideToTray: hide it and
  // show the tray balloon in `language`). False when there is no main window, and then nothing
  // happened.
  virtual bool game_window(const platform::App& app, GameWindowStep step, std::string_view language) const = 0;
  // The quit sequence.
  virtual void begin_quit(const platform::App& app) const = 0;
  // Recomputes the tray from the running state after a state snapshot, and the same with the
  // progress record of a running operation, for the tray's status line.
  virtual void refresh_tray(const platform::App& app, const Host& host) const = 0;
  virtual void refresh_tray_progress(const platform::App& app, const Host& host,
                                     const client::TransferProgress& progress) const = 0;
};

// Puts the record into the runtime; done once at start, before any task runs. None is refused:
// "Сессия запущена без обработчиков".
Status install_session_hooks(SessionServices& runtime, std::shared_ptr<SessionHooks> hooks);

// The page outlet of this run for `app` (the hooks' page_desk): every session command sends its
// page messages and state snapshots through it.
PageDesk page_outlet(const platform::App& app, const Host& host);

// The record of the runtime behind `host`. Ends the program when the start installed none: no
// session command runs without its hooks.
const SessionHooks& session_hooks(const Host& host);

}  // namespace tarnell::context
