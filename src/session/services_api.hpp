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
#include "session/session_hooks.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {
struct Host;
}

namespace tarnell::session {

inline constexpr std::string_view kFeatureUnavailableText = "Эта функция пока недоступна";
inline constexpr std::string_view kFeatureUnavailableCode = "featureUnavailable";

// The error of a slot that nobody has filled in.
Error feature_unavailable_error();

// The live handler's refusal of a name outside its table (`previewReset`, which only the
// demonstration serves): "Функция «<name>» ещё переносится в Native; демонстрационный ответ
// отключён".
Error live_command_refusal(std::string_view name);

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
  // One stream command ("streamRefresh", ...); it reports to the page itself.
  Command run_stream_command;
  // The live launcher's command handler ("play", "pause", "update", ...). Until it is replaced it
  // runs the handler of `live_commands` named by the message's "command" and refuses any other
  // name (live_command_refusal).
  Command handle_live_command;
  // The live commands by name, each added at start by the part of the controller that owns it
  // (install_live_controller).
  std::map<std::string, Command, std::less<>> live_commands;
  // The demonstration twin's command handler ("previewReset", ...).
  Command handle_demo_command;
  // The rest of the page's `ready` after the router (first state, launcher-update and stream
  // status, the periodic task).
  Command run_ready_command;
  // Re-reads the game accounts with the session and stores the requested selection.
  std::function<Task<Status>(const platform::App&, const session::Host&, std::string session, std::string requested)>
      refresh_game_accounts;
  // Records a failed operation as an error report when the reports' own rules allow it; the id
  // of the stored report, or none. Until the reports are built nothing is recorded.
  std::function<Task<std::optional<std::string>>(const session::Host&, std::string stage, std::string message,
                                                 std::string details)>
      report_operation_failure;

  // Every slot in its not-available state.
  ServicesApi();
};

// The process's entry points. Filled in once at start, before any task runs, and only read
// afterwards.
ServicesApi& services_api();

}  // namespace tarnell::session
