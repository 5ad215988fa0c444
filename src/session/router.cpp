// The page command router: one row per command, looked up by name, and the run of its body in the
// launcher's mode.

#include "session/router.hpp"

#include <array>

#include "core/messages.hpp"
#include "session/demo_mode.hpp"
#include "session/live_account.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_launch.hpp"
#include "session/live_ready.hpp"
#include "session/live_stream_commands.hpp"
#include "session/router_commands.hpp"

namespace tarnell::session {
namespace {

using Id = PageCommandId;
// The short names keep the table rows narrow. A row marked R is answered by run_router_command in
// both modes; a row marked F goes to run_live_command, or to run_demo_command in the
// demonstration.
constexpr Route R = Route::Router;
constexpr Route F = Route::Forwarded;

// clang-format off
constexpr std::array<PageCommand, 36> kTable = {{
    {"mode",                R, Id::Mode},
    {"open",                R, Id::Open},
    {"play",                F, Id::Play},
    {"ready",               R, Id::Ready},
    {"pause",               F, Id::Pause},
    {"login",               F, Id::Login},
    {"reload",              R, Id::Reload},
    {"window",              R, Id::Window},
    {"folder",              R, Id::Folder},
    {"update",              F, Id::Update},
    {"verify",              F, Id::Verify},
    {"cancel",              F, Id::Cancel},
    {"logout",              F, Id::Logout},
    {"refresh",             R, Id::Refresh},
    {"setting",             R, Id::Setting},
    {"language",            R, Id::Language},
    {"setupInfo",           R, Id::SetupInfo},
    {"openFolder",          R, Id::OpenFolder},
    {"setupLater",          R, Id::SetupLater},
    {"streamPair",          F, Id::StreamPair},
    {"diagnostic",          F, Id::Diagnostic},
    {"setupBrowse",         R, Id::SetupBrowse},
    {"cancelLogin",         F, Id::CancelLogin},
    {"setupInstall",        F, Id::SetupInstall},
    {"streamReject",        F, Id::StreamReject},
    {"streamRevoke",        F, Id::StreamRevoke},
    {"streamEnable",        F, Id::StreamEnable},
    {"previewReset",        F, Id::PreviewReset},
    {"streamRefresh",       F, Id::StreamRefresh},
    {"streamApprove",       F, Id::StreamApprove},
    {"streamDisable",       F, Id::StreamDisable},
    {"sendDiagnostic",      F, Id::SendDiagnostic},
    {"launcherUpdate",      R, Id::LauncherUpdate},
    {"maintenanceIdle",     R, Id::MaintenanceIdle},
    {"createGameAccount",   F, Id::CreateGameAccount},
    {"refreshGameAccounts", F, Id::RefreshGameAccounts},
}};
// clang-format on

// The router's own commands, the same in both modes.
Task<Status> run_router_command(Id id, const platform::App& app, const Host& host, const PageDesk& desk,
                                const nlohmann::json& message) {
  // Each row marked R in the table needs a case here. A new R row without one would be found by
  // name and still end in the unknown-command error below.
  switch (id) {
    case Id::Mode: co_return router::mode(host, desk, message);
    case Id::Open: co_return router::open(host, desk, message);
    case Id::Ready: co_return co_await run_ready(app, clone_host(host), message);
    case Id::Reload: co_return desk->reload_page();
    case Id::Window: co_return router::window(desk, message);
    // Folder and setupBrowse share one picker. The flag decides what happens to the chosen folder:
    // false stores it in the settings, true just reports it back to the setup page.
    case Id::Folder: co_return co_await router::pick_client_folder(host, desk, false);
    case Id::SetupBrowse: co_return co_await router::pick_client_folder(host, desk, true);
    case Id::Refresh: {
      co_return co_await desk->refresh_content(host);
    }
    case Id::Setting: co_return co_await router::setting(host, app, desk, message);
    case Id::Language: co_return router::language(host, desk, message);
    case Id::SetupInfo: desk->emit_setup_info(host, std::nullopt); co_return Status{};
    case Id::OpenFolder: co_return router::open_game_folder(host, desk);
    case Id::SetupLater: co_return router::setup_later(host, desk);
    // Both names run the same body. The message goes along with its command name, so the body it
    // reaches can still tell them apart.
    case Id::LauncherUpdate:
    case Id::MaintenanceIdle: co_return co_await router::launcher_update(host, app, message);
    default: break;
  }
  // Reached by an id that has no case above, which for the present table means a forwarded one.
  co_return fail(unknown_command_error(page_command_name(message)));
}

// The live handler of the forwarded commands.
Task<Status> run_live_command(Id id, const platform::App& app, const Host& host, const nlohmann::json& message) {
  // The counterpart for F rows: a forwarded command without a case here is refused as unknown in
  // live mode, while run_demo_command would answer it with the notice.
  switch (id) {
    case Id::Play: co_return co_await run_play(app, clone_host(host), message);
    // The three commands share one operation, which receives the whole message and with it the
    // command name.
    case Id::Update:
    case Id::Verify:
    case Id::SetupInstall: co_return co_await run_client_operation(app, host, message);
    case Id::Pause: co_return co_await run_pause_or_cancel(app, host, PauseOrCancel::Pause);
    case Id::Cancel: co_return co_await run_pause_or_cancel(app, host, PauseOrCancel::Cancel);
    case Id::Login: co_return co_await run_login(app, clone_host(host));
    case Id::CancelLogin: co_return run_cancel_login(host);
    case Id::Logout: co_return co_await run_logout(app, clone_host(host));
    case Id::CreateGameAccount: co_return co_await run_create_game_account(app, clone_host(host), message);
    case Id::RefreshGameAccounts: co_return co_await run_refresh_game_accounts(app, clone_host(host));
    case Id::SendDiagnostic: co_return co_await run_send_diagnostic(app, clone_host(host), message);
    case Id::Diagnostic: co_return co_await run_page_diagnostic(clone_host(host), message);
    case Id::StreamPair:
    case Id::StreamReject:
    case Id::StreamRevoke:
    case Id::StreamEnable:
    case Id::StreamRefresh:
    case Id::StreamApprove:
    case Id::StreamDisable: co_return co_await run_stream_command(app, host, message);
    // Only the demonstration serves it.
    case Id::PreviewReset: co_return fail(live_command_refusal(page_command_name(message)));
    default: break;
  }
  co_return fail(unknown_command_error(page_command_name(message)));
}

// The demonstration's answers to the forwarded commands: a simulation, a step of its stream view,
// nothing, or the demonstration notice. The outlets are named before the await: this compiler
// destroys a temporary made inside a co_await twice.
Task<Status> run_demo_command(Id id, const platform::App& app, const Host& host, const nlohmann::json& message) {
  const DemoOutlets out = demo_outlets(app, host);
  switch (id) {
    case Id::Play: co_return co_await demo_play(host, out);
    case Id::Login: co_return demo_login(host, out);
    case Id::Logout: co_return demo_logout(host, out);
    // Nothing is stopped here; the page is just told that the login is over.
    case Id::CancelLogin: out.desk->send("loginFinished", nlohmann::json::object()); co_return Status{};
    case Id::RefreshGameAccounts:
      // The state goes first, so the page already has the current account list when it learns that
      // the refresh has finished.
      out.desk->emit_state(host);
      out.desk->send("gameAccountsRefreshFinished", nlohmann::json::object());
      co_return Status{};
    case Id::CreateGameAccount: co_return demo_create_game_account(host, out, message);
    case Id::Update:
    // Update and first installation look the same in the demonstration: both play the "download"
    // phase, while verify plays "check".
    case Id::SetupInstall: co_return co_await demo_simulate(host, out, "download");
    case Id::Verify: co_return co_await demo_simulate(host, out, "check");
    case Id::Pause:
    // Pause and cancel are not told apart here. Both raise the stop flag and return at once,
    // without a message to the page.
    case Id::Cancel: host.demo_stop->store(true); co_return Status{};
    case Id::StreamRefresh: out.desk->send("streamState", demo_stream_view(host)); co_return Status{};
    // The other stream commands walk the stream view one step on: the notice, then the view.
    case Id::StreamPair:
    case Id::StreamReject:
    case Id::StreamRevoke:
    case Id::StreamEnable:
    case Id::StreamApprove:
    case Id::StreamDisable:
      send_demo_notice(out, host);
      // Six commands share this body, so the name is passed on to choose the step.
      out.desk->send("streamState", demo_stream_command(host, page_command_name(message)));
      co_return Status{};
    case Id::PreviewReset: co_return demo_reset(host, out);
    // Reports of the page's own script errors go to the live handler only.
    case Id::Diagnostic: co_return Status{};
    default: break;
  }
  // With the present table this is where sendDiagnostic ends: the notice is shown and the command
  // counts as successful.
  send_demo_notice(out, host);
  co_return Status{};
}

}  // namespace

std::span<const PageCommand> page_commands() { return kTable; }

// Compares exactly, including case, and walks the rows in order, so the first of two equal names
// would win. The returned pointer refers to the static table and stays valid for the whole run.
const PageCommand* find_page_command(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

// An empty or missing command name gives the same text with nothing between the quotation marks.
Error unknown_command_error(std::string_view name) { return Error("Неизвестная команда «" + std::string(name) + "»"); }

Error live_command_refusal(std::string_view name) {
  return Error("Функция «" + std::string(name) + "» ещё переносится в Native; демонстрационный ответ отключён");
}

std::string page_command_name(const nlohmann::json& message) { return core::text_member(message, "command"); }

// The parameters are taken by value because the bodies receive references to them. This coroutine
// stays suspended until the awaited body ends, which keeps those references valid. For example,
// "verify" is an F row: live it reaches run_client_operation, in the demonstration demo_simulate
// with "check". Neither the quit flag nor the name's length is tested here; run_page_command does
// that for the page.
Task<Status> run_command(platform::App app, Host host, PageDesk desk, nlohmann::json message) {
  const PageCommand* row = find_page_command(page_command_name(message));
  if (!row) co_return fail(unknown_command_error(page_command_name(message)));
  // The route is tested before the mode, so the router's own commands never reach the
  // demonstration handler; those that differ there test host.demo themselves.
  if (row->route == Route::Router) co_return co_await run_router_command(row->id, app, host, desk, message);
  if (!host.demo) co_return co_await run_live_command(row->id, app, host, message);
  co_return co_await run_demo_command(row->id, app, host, message);
}

Task<Status> run_page_command(Host host, platform::App app, PageDesk desk, nlohmann::json message) {
  // Success, not an error: a command arriving during the quit sequence is dropped without an
  // answer.
  if (host.services->quitting.load()) co_return Status{};
  // An own copy of the name, taken before the message is moved away below.
  const std::string name = page_command_name(message);
  // The bounds are the shortest and longest names in the table: "mode" and "open" have 4
  // characters, "refreshGameAccounts" has 19. A new command outside this range needs the bounds
  // changed too, or it is refused before the lookup.
  if (name.size() < 4 || name.size() > 19) co_return fail(unknown_command_error(name));
  co_return co_await run_command(std::move(app), std::move(host), std::move(desk), std::move(message));
}

}  // namespace tarnell::session
