#pragma once
// The session controller's entry points that the tray, the window and the periodic background
// task call: the automatic update, the release and content refreshes, the stream refresh, the
// report upload, the launcher's own update step, the live and demonstration command handlers
// and the quit sequence. One record of slots; the subsystems behind them fill in their own slot
// when they are built. An empty slot answers that the feature is not available yet, never with a
// made-up success.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/page_desk.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::client {
struct TransferProgress;
}
namespace tarnell::session {
struct Host;
}

namespace tarnell::session {

// What the game's watcher does with the main window after a start and after the game ended.
enum class GameWindowStep { Minimize, HideToTray, Restore };

inline constexpr std::string_view kFeatureUnavailableText = "Эта функция пока недоступна";
inline constexpr std::string_view kFeatureUnavailableCode = "featureUnavailable";

// The error of a slot that nobody has filled in.
Error feature_unavailable_error();

// The gate of automatic error reports: the current cancellation token, replaced whenever the
// player switches automatic reports on or off; a token cancelled at once means "off". An automatic
// upload pass runs under a child of the current token.
class ErrorReportGate {
 public:
  // Off until the start puts the player's setting in place with replace().
  ErrorReportGate() { token_.cancel(); }
  // Cancels the current token and puts a new one in place, cancelled at once when `enabled` is
  // false.
  void replace(bool enabled) const;
  CancellationToken current() const;

 private:
  mutable std::mutex mutex_;
  mutable CancellationToken token_;
};

struct ServicesApi {
  // One operation over the launcher context; the context and the app handle outlive the await.
  using Step = std::function<Task<Status>(const platform::App&, const session::Host&)>;
  // One page command object ({"command": ...}) run by a handler.
  using Command = std::function<Task<Status>(const platform::App&, const session::Host&, nlohmann::json)>;

  // Runs the live command "update" when automatic updates are on and the state allows it.
  Step start_auto_update;
  // Re-reads the client channel, release pointer and manifest into the running state.
  Step refresh_client_release;
  // Fetches the content feed and the server status and sends them to the page.
  Step refresh_site_content;
  // One upload pass over the stored error reports.
  Step upload_pending_reports;
  // One step of the launcher's own update.
  Step run_launcher_update_step;
  // One stream command ("streamRefresh", ...); it reports to the page itself.
  Command run_stream_command;
  // The live launcher's command handler ("play", "pause", "update", ...). Until it is replaced it
  // runs the handler of `live_commands` named by the message's "command".
  Command handle_live_command;
  // The live commands by name, each added at start by the part of the controller that owns it
  // (install_live_controller); a name nobody added is not available yet.
  std::map<std::string, Command, std::less<>> live_commands;
  // The demonstration twin's command handler ("previewReset", ...).
  Command handle_demo_command;
  // The rest of the page's `ready` after the router (first state, launcher-update and stream
  // status, the periodic task).
  Command run_ready_command;
  // `launcherUpdate` and `maintenanceIdle` once the router found a channel configured and no
  // operation running.
  Command run_launcher_update_command;
  // Re-reads the game accounts with the session and stores the requested selection.
  std::function<Task<Status>(const platform::App&, const session::Host&, std::string session, std::string requested)>
      refresh_game_accounts;
  // Records a failed operation as an error report when the reports' own rules allow it; the id
  // of the stored report, or none. Until the reports are built nothing is recorded.
  std::function<Task<std::optional<std::string>>(const session::Host&, std::string stage, std::string message,
                                                 std::string details)>
      report_operation_failure;
  // The quit sequence. Until the session controller fills it in, it ends the event loop with
  // code 0 (without its saves and cancellations).
  std::function<void(const platform::App&)> begin_quit;

  // The interface host's page-readiness check of `ready` (bridge version, interface trial): false
  // when the page is not to be served further (a rejected trial interface is being replaced).
  // Until the interface host fills it in, the built-in page is accepted as it is.
  std::function<Task<Result<bool>>(const platform::App&, const session::Host&, nlohmann::json)> check_page_ready;
  // The content refresh of `ready`: the built-in preview in demonstration mode, the site content
  // otherwise. The desktop run fills it in.
  Step emit_preview_content;
  // Starts the periodic background task once per run (the first `ready`); later calls do
  // nothing. The desktop run fills it in; until then there is no periodic task.
  std::function<void(const platform::App&, const session::Host&)> start_background_task;

  // Sends the `launcherUpdate` status to the page (its flag: force the blocking, failed form, as
  // the game start does when its launcher check refused the start). The interface host fills it
  // in (webhost/launcher_update_status.hpp).
  std::function<Status(const platform::App&, const session::Host&, bool)> emit_launcher_update_status;

  // Recomputes the tray from the running state after a state snapshot. The tray belongs to the
  // desktop run, which fills this in; until then there is no tray and it does nothing.
  std::function<void(const platform::App&, const session::Host&)> refresh_tray;
  // The same with the progress record of a running operation, for the tray's status line.
  std::function<void(const platform::App&, const session::Host&, const client::TransferProgress&)>
      refresh_tray_progress;

  ErrorReportGate error_report_gate;

  // ---- Client operations (update, verify, installation, automatic update, quit) ----
  // The page desk of the live controller's commands for an app (messages, the state snapshot,
  // the link opener of the sign-in). The desktop run fills it in; left empty, messages and the
  // snapshot go through the app itself and nothing else is available. Tests put a recording
  // desk here.
  std::function<PageDesk(const platform::App&)> page_desk;

  // ---- Game launch and the watcher of a running game ----
  // One step on the main window (Restore: show it and undo a minimize; HideToTray: hide it and
  // show the tray balloon in `language`). False when there is no main window, and then nothing
  // happened. The desktop run fills it in; left empty, the watcher skips its window steps.
  std::function<bool(const platform::App&, GameWindowStep step, std::string_view language)> game_window;

  // ---- The launcher download of a game start ----
  // Records the download of a newer launcher (its version and size) that a game start found on
  // offer, so that the page's status shows it from the start. The interface host fills it in;
  // left empty, the status shows no download until the update step reports one.
  std::function<void(const session::Host&, std::string version, std::uint64_t size)> mark_launcher_download;

  // Every slot in its not-available state.
  ServicesApi();
};

// The process's entry points. Filled in once at start, before any task runs, and only read
// afterwards.
ServicesApi& services_api();

}  // namespace tarnell::session
