#include "session/dispatch.hpp"

#include "account/account_store.hpp"
#include "core/messages.hpp"
#include "core/net.hpp"
#include "session/context.hpp"
#include "session/router.hpp"
#include "session/live_reports.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

nlohmann::json info_notice(std::string_view key) { return {{"key", key}, {"level", "info"}}; }

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) { desk->send(type, std::move(data)); }

// Clears the account data of the running state and tells the page.
void signed_out(const Host& host, const PageDesk& desk) {
  {
    auto state = host.state->lock();
    state->account_profile = nlohmann::json::object();
    state->delegated_accounts = nlohmann::json::object();
    state->game_accounts.clear();
    state->last_character.reset();
    state->settings.gameAccount.clear();
    state->last_account = false;
  }
  send(desk, "account", nlohmann::json::object());
  desk->emit_state(host);
}

}  // namespace

bool end_master_session_if_current(const Host& host, const PageDesk& desk, std::string_view ended) {
  // The slot decides first: a newer sign-in's file and session are left alone.
  if (!account::end_master_session(host.services->session_slot, host.data_folder, host.config.accountUrl, ended))
    return false;
  signed_out(host, desk);
  return true;
}

Task<void> notify_command_error(platform::App app, Host host, PageDesk desk, Error error,
                                std::optional<std::string> session_used) {
  struct WipeUsed {
    std::optional<std::string>& session;
    ~WipeUsed() {
      if (session) wipe_secret(*session);
    }
  } wipe_used{session_used};
  (void)app;
  if (auto code = launcher_error_code(error)) {
    if (*code == LauncherErrorCode::RuntimeDamaged) {
      // The page says it in its language; the report names the damaged file for support.
      nlohmann::json notice = {{"key", launcher_error_page_key(*code)}, {"level", "bad"}};
      if (!host.demo)
        if (auto id = co_await report_operation_failure(host, "operation", error.full_text(), std::string()))
          notice["reportId"] = *id;
      send(desk, "notice", std::move(notice));
      co_return;
    }
    send(desk, "notice", info_notice(launcher_error_page_key(*code)));
    co_return;
  }
  if (auto api = core::ApiError::from_error(error)) {
    if (api->status == 401) {
      // As the game's watcher does: only a 401 that ended the current session tells the player;
      // one for a session that a sign-in or sign-out replaced meanwhile is dropped.
      if (session_used && end_master_session_if_current(host, desk, *session_used))
        send(desk, "notice", info_notice("notice.sessionExpired"));
      co_return;
    }
    if (api->code && *api->code == "clientAccessDenied") {
      send(desk, "notice", info_notice("client.inviteRequired"));
      co_return;
    }
  }
  std::string text = error.message;
  std::optional<std::string> report_id;
  if (!host.demo && text != "sessionExpired" && text != "HTTP 401")
    report_id = co_await report_operation_failure(host, "operation", text, std::string());
  send(desk, "notice", core::notice_from_error(text, report_id));
}

Task<Status> dispatch_command(platform::App app, Host host, PageDesk desk, nlohmann::json message) {
  // The session the command starts with: a 401 ends it only while it is still the current one.
  std::optional<std::string> session = host.services->session_slot.get();
  Status result = co_await run_page_command(host, app, desk, std::move(message));
  if (!result) {
    Error error = std::move(result).error();
    co_await notify_command_error(app, clone_host(host), desk, std::move(error), std::move(session));
  } else if (session) {
    wipe_secret(*session);
  }
  co_return Status{};
}

}  // namespace tarnell::session
