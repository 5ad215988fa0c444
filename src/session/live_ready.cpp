// The page's `ready`: the bridge check, the first-run language, the first state and the default
// launcher-update and stream status, the one-time warnings, the saved sign-in restored with the
// account data beside the content refresh, one launcher-update step and the periodic task.

#include <array>
#include <filesystem>
#include <tuple>

#include "account/account_actions.hpp"
#include "account/account_store.hpp"
#include "core/messages.hpp"
#include "release/launcher_start_check.hpp"
#include "release/launcher_update_channel.hpp"
#include "session/demo_mode.hpp"
#include "session/dispatch.hpp"
#include "session/context.hpp"
#include "session/live_account.hpp"
#include "session/live_ready.hpp"
#include "session/live_reports.hpp"
#include "session/live_site.hpp"
#include "support/secret.hpp"
#include "webhost/launcher_update_step.hpp"

namespace tarnell::session {
namespace {

constexpr std::array<std::string_view, 7> kPageLanguages = {"en", "uk", "ru", "es", "pt", "zh", "ko"};

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) { desk->send(type, std::move(data)); }
void emit_state(const PageDesk& desk, const Host& host) { desk->emit_state(host); }
void error_notice(const PageDesk& desk, const Error& error) {
  send(desk, "notice", core::notice_from_error(error.message));
}

bool settings_file_exists(const Host& host) {
  std::error_code ec;
  auto status = std::filesystem::symlink_status(host.data_folder / host.settings_file, ec);
  return !ec && std::filesystem::exists(status);
}

// The page's language becomes the launcher's on the very first start of the channel.
void take_first_run_language(const Host& host, const nlohmann::json& message) {
  const std::string language = core::text_member(message, "language");
  bool supported = false;
  for (auto code : kPageLanguages) supported = supported || code == language;
  if (!supported || settings_file_exists(host)) return;
  host.state->with([&](LauncherState& s) { s.settings.language = language; });
}

// The saved sign-in, the site's sign-in configuration, and the profile and game accounts.
Task<Status> restore_account(platform::App app, Host host, PageDesk desk) {
  if (host.config.standalone || host.config.accountUrl.empty()) co_return Status{};
  auto client = account_site_client(host);
  if (!client) co_return fail(std::move(client).error());
  {
    // A session that a sign-in stored meanwhile is newer than the file: it stays.
    auto gate = co_await host.services->operation_gate.lock();
    if (!host.services->session_slot.get()) {
      auto restored =
          account::restore_master_session(host.services->session_slot, host.data_folder, host.config.accountUrl);
      if (!restored) co_return fail(std::move(restored).error());
    }
  }
  const CancellationToken cancel;
  auto config = co_await account::fetch_auth_config(*client, cancel);
  if (!config) co_return fail(std::move(config).error());
  send(desk, "authConfig", std::move(*config));

  std::optional<std::string> session = host.services->session_slot.get();
  if (!session) co_return Status{};
  ScopedWipe wipe_session{*session};
  auto profile = co_await account::fetch_profile(*client, cancel, *session);
  if (!profile) {
    Error error = std::move(profile).error();
    if (auto api = core::ApiError::from_error(error); api && api->status == 401) {
      // The player is told only when this ended the current session: a sign-in or sign-out
      // meanwhile made the answer moot.
      if (end_master_session_if_current(host, desk, *session)) co_return refuse(LauncherErrorCode::SessionExpired);
      co_return Status{};
    }
    co_return fail(std::move(error));
  }
  host.state->with([&](LauncherState& s) { s.account_profile = *profile; });
  send(desk, "account", std::move(*profile));
  co_return co_await refresh_game_accounts_for_session(app, host);
}

// The ready's own sign-in restore asks for the profile beside this refresh: once per start.
Task<Status> refresh_content(platform::App app, Host host) {
  co_return co_await refresh_page_content(std::move(app), std::move(host), SiteProfile::skip);
}

Task<std::tuple<Status, Status>> both(Task<Status> a, Task<Status> b) {
  using namespace asio::experimental::awaitable_operators;
  co_return co_await (std::move(a) && std::move(b));
}

}  // namespace

Task<Status> run_ready(platform::App app, Host host, nlohmann::json message) {
  const PageDesk desk = page_outlet(app, host);
  if (!host.demo) {
    auto serve = co_await session_hooks(host).check_page_ready(app, host, message);
    if (!serve) co_return fail(std::move(serve).error());
    if (!*serve) co_return Status{};
  }
  take_first_run_language(host, message);
  emit_state(desk, host);
  send(desk, "launcherUpdate", nlohmann::json::object());
  // The demonstration's stream view answers from its own walk, so the page treats it as set up
  // and keeps it fresh while it is shown.
  send(desk, "streamState",
       host.demo
           ? demo_stream_view(host)
           : nlohmann::json{
                 {"configured", false}, {"pending", nlohmann::json::array()}, {"devices", nlohmann::json::array()}});
  if (host.demo) co_return co_await refresh_content(app, host);

  if (auto warning = take_legacy_import_warning(host.data_folder))
    send(desk, "notice", {{"message", *warning}, {"level", "bad"}});
  // A launcher update whose new version did not start was rolled back: reported and shown once.
  if (auto failed_update = release::read_launcher_update_failure(host.launcher_folder)) {
    // The failed version stays failed until the player asks for it again: the strip shows the
    // failure instead of offering the same start once more.
    if (auto channel = open_launcher_update_channel(host); channel && *channel)
      (void)release::note_failed_launcher_update(**channel, failed_update->version);
    std::optional<std::string> id = co_await report_operation_failure(host, "launcher.update", failed_update->text, "");
    send(desk, "notice",
         {{"message", failed_update->text},
          {"level", "bad"},
          {"reportId", id ? nlohmann::json(*id) : nlohmann::json(nullptr)}});
  }

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto jobs = both(restore_account(app, clone_host(host), desk), refresh_content(app, clone_host(host)));
  auto [restored, content] = co_await asio::co_spawn(strand, std::move(jobs), asio::use_awaitable);
  if (!content) error_notice(desk, content.error());
  if (!restored) error_notice(desk, restored.error());

  Status updated = co_await webhost::run_launcher_update_step(app, host);
  if (!updated) error_notice(desk, updated.error());

  if (!host.services->background_task.exchange(true)) {
    session_hooks(host).start_background_task(app, clone_host(host));
  }
  co_return Status{};
}

}  // namespace tarnell::session
