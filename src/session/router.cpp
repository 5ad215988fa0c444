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

// ---- The router's own commands ----

Task<Status> mode(const PageCall& c) { co_return router::mode(c.host, c.desk, c.message); }
Task<Status> open(const PageCall& c) { co_return router::open(c.host, c.desk, c.message); }
Task<Status> ready(const PageCall& c) { co_return co_await run_ready(c.app, clone_host(c.host), c.message); }
Task<Status> reload(const PageCall& c) {
  if (!c.desk.reload_page) co_return fail(feature_unavailable_error());
  co_return c.desk.reload_page();
}
Task<Status> window(const PageCall& c) { co_return router::window(c.desk, c.message); }
Task<Status> folder(const PageCall& c) { co_return co_await router::pick_client_folder(c.host, c.desk, false); }
Task<Status> setup_browse(const PageCall& c) { co_return co_await router::pick_client_folder(c.host, c.desk, true); }
Task<Status> refresh(const PageCall& c) {
  if (!c.desk.refresh_content) co_return fail(feature_unavailable_error());
  auto refresh_content = c.desk.refresh_content;
  co_return co_await refresh_content(c.host);
}
Task<Status> setting(const PageCall& c) { co_return co_await router::setting(c.host, c.app, c.desk, c.message); }
Task<Status> language(const PageCall& c) { co_return router::language(c.host, c.desk, c.message); }
Task<Status> setup_info(const PageCall& c) {
  if (c.desk.emit_setup_info) c.desk.emit_setup_info(c.host, std::nullopt);
  co_return Status{};
}
Task<Status> open_folder(const PageCall& c) { co_return router::open_game_folder(c.host, c.desk); }
Task<Status> setup_later(const PageCall& c) { co_return router::setup_later(c.host, c.desk); }
Task<Status> launcher_update(const PageCall& c) {
  co_return co_await router::launcher_update(c.host, c.app, c.message);
}

// ---- The live handler's bodies ----

Task<Status> play(const PageCall& c) { co_return co_await run_play(c.app, clone_host(c.host), c.message); }
Task<Status> client_operation(const PageCall& c) { co_return co_await run_client_operation(c.app, c.host, c.message); }
Task<Status> pause(const PageCall& c) { co_return co_await run_pause_or_cancel(c.app, c.host, PauseOrCancel::Pause); }
Task<Status> cancel(const PageCall& c) { co_return co_await run_pause_or_cancel(c.app, c.host, PauseOrCancel::Cancel); }
Task<Status> login(const PageCall& c) { co_return co_await run_login(c.app, clone_host(c.host)); }
Task<Status> cancel_login(const PageCall& c) { co_return run_cancel_login(c.host); }
Task<Status> logout(const PageCall& c) { co_return co_await run_logout(c.app, clone_host(c.host)); }
Task<Status> create_game_account(const PageCall& c) {
  co_return co_await run_create_game_account(c.app, clone_host(c.host), c.message);
}
Task<Status> refresh_game_accounts(const PageCall& c) {
  co_return co_await run_refresh_game_accounts(c.app, clone_host(c.host));
}
Task<Status> send_diagnostic(const PageCall& c) {
  co_return co_await run_send_diagnostic(c.app, clone_host(c.host), c.message);
}
Task<Status> page_diagnostic(const PageCall& c) {
  co_return co_await run_page_diagnostic(clone_host(c.host), c.message);
}
Task<Status> stream(const PageCall& c) { co_return co_await run_stream_command(c.app, c.host, c.message); }
Task<Status> only_in_demo(const PageCall& c) { co_return fail(live_command_refusal(page_command_name(c.message))); }

// ---- The demonstration's bodies ----

Task<Status> nothing(const PageCall&) { co_return Status{}; }
// The outlets are named before the await: this compiler destroys a temporary made inside a
// co_await twice.
Task<Status> demo_play_body(const PageCall& c) {
  const DemoOutlets out = demo_outlets(c.app, c.host);
  co_return co_await demo_play(c.host, out);
}
Task<Status> demo_login_body(const PageCall& c) { co_return demo_login(c.host, demo_outlets(c.app, c.host)); }
Task<Status> demo_logout_body(const PageCall& c) { co_return demo_logout(c.host, demo_outlets(c.app, c.host)); }
Task<Status> demo_cancel_login(const PageCall& c) {
  demo_outlets(c.app, c.host).send("loginFinished", nlohmann::json::object());
  co_return Status{};
}
Task<Status> demo_refresh_game_accounts(const PageCall& c) {
  DemoOutlets out = demo_outlets(c.app, c.host);
  out.snapshot();
  out.send("gameAccountsRefreshFinished", nlohmann::json::object());
  co_return Status{};
}
Task<Status> demo_create_game_account_body(const PageCall& c) {
  co_return demo_create_game_account(c.host, demo_outlets(c.app, c.host), c.message);
}
Task<Status> demo_download(const PageCall& c) {
  const DemoOutlets out = demo_outlets(c.app, c.host);
  co_return co_await demo_simulate(c.host, out, "download");
}
Task<Status> demo_check(const PageCall& c) {
  const DemoOutlets out = demo_outlets(c.app, c.host);
  co_return co_await demo_simulate(c.host, out, "check");
}
Task<Status> demo_stop(const PageCall& c) {
  c.host.demo_stop->store(true);
  co_return Status{};
}
Task<Status> demo_stream_refresh(const PageCall& c) {
  demo_outlets(c.app, c.host).send("streamState", demo_stream_view(c.host));
  co_return Status{};
}
// The other stream commands walk the stream view one step on: the notice, then the view.
Task<Status> demo_stream(const PageCall& c) {
  DemoOutlets out = demo_outlets(c.app, c.host);
  send_demo_notice(out, c.host);
  out.send("streamState", demo_stream_command(c.host, page_command_name(c.message)));
  co_return Status{};
}
Task<Status> demo_reset_body(const PageCall& c) { co_return demo_reset(c.host, demo_outlets(c.app, c.host)); }

constexpr Route R = Route::Router;
constexpr Route F = Route::Forwarded;

// clang-format off
constexpr std::array<PageCommand, 36> kTable = {{
    {"mode",                R, mode,                  mode},
    {"open",                R, open,                  open},
    {"play",                F, play,                  demo_play_body},
    {"ready",               R, ready,                 ready},
    {"pause",               F, pause,                 demo_stop},
    {"login",               F, login,                 demo_login_body},
    {"reload",              R, reload,                reload},
    {"window",              R, window,                window},
    {"folder",              R, folder,                folder},
    {"update",              F, client_operation,      demo_download},
    {"verify",              F, client_operation,      demo_check},
    {"cancel",              F, cancel,                demo_stop},
    {"logout",              F, logout,                demo_logout_body},
    {"refresh",             R, refresh,               refresh},
    {"setting",             R, setting,               setting},
    {"language",            R, language,              language},
    {"setupInfo",           R, setup_info,            setup_info},
    {"openFolder",          R, open_folder,           open_folder},
    {"setupLater",          R, setup_later,           setup_later},
    {"streamPair",          F, stream,                demo_stream},
    // Reports of the page's own script errors go to the live handler only.
    {"diagnostic",          F, page_diagnostic,       nothing},
    {"setupBrowse",         R, setup_browse,          setup_browse},
    {"cancelLogin",         F, cancel_login,          demo_cancel_login},
    {"setupInstall",        F, client_operation,      demo_download},
    {"streamReject",        F, stream,                demo_stream},
    {"streamRevoke",        F, stream,                demo_stream},
    {"streamEnable",        F, stream,                demo_stream},
    {"previewReset",        F, only_in_demo,          demo_reset_body},
    {"streamRefresh",       F, stream,                demo_stream_refresh},
    {"streamApprove",       F, stream,                demo_stream},
    {"streamDisable",       F, stream,                demo_stream},
    {"sendDiagnostic",      F, send_diagnostic,       nullptr},
    {"launcherUpdate",      R, launcher_update,       nothing},
    {"maintenanceIdle",     R, launcher_update,       nothing},
    {"createGameAccount",   F, create_game_account,   demo_create_game_account_body},
    {"refreshGameAccounts", F, refresh_game_accounts, demo_refresh_game_accounts},
}};
// clang-format on

Task<Status> run_row(const PageCommand& row, const PageCall& call) {
  if (!call.host.demo) co_return co_await row.live(call);
  if (row.demo) co_return co_await row.demo(call);
  send_demo_notice(demo_outlets(call.app, call.host), call.host);
  co_return Status{};
}

}  // namespace

std::span<const PageCommand> page_commands() { return kTable; }

const PageCommand* find_page_command(std::string_view name) {
  for (const auto& row : kTable)
    if (row.name == name) return &row;
  return nullptr;
}

Error unknown_command_error(std::string_view name) { return Error("Неизвестная команда «" + std::string(name) + "»"); }

Error live_command_refusal(std::string_view name) {
  return Error("Функция «" + std::string(name) + "» ещё переносится в Native; демонстрационный ответ отключён");
}

std::string page_command_name(const nlohmann::json& message) { return core::text_member(message, "command"); }

Task<Status> run_command(platform::App app, Host host, PageDesk desk, nlohmann::json message) {
  const PageCommand* row = find_page_command(page_command_name(message));
  if (!row) co_return fail(unknown_command_error(page_command_name(message)));
  const PageCall call{std::move(app), std::move(host), std::move(desk), std::move(message)};
  co_return co_await run_row(*row, call);
}

Task<Status> run_page_command(Host host, platform::App app, PageDesk desk, nlohmann::json message) {
  if (host.services->quitting.load()) co_return Status{};
  const std::string name = page_command_name(message);
  if (name.size() < 4 || name.size() > 19) co_return fail(unknown_command_error(name));
  co_return co_await run_command(std::move(app), std::move(host), std::move(desk), std::move(message));
}

}  // namespace tarnell::session
