// The start of the account, ready and content commands: their entries in the live command table
// and the entry points they own, and the helpers they share.

#include "session/live_account.hpp"

#include "core/messages.hpp"
#include "session/live_site.hpp"
#include "session/model_snapshot.hpp"

namespace tarnell::session {

std::string string_member(const nlohmann::json& message, std::string_view name) {
  if (!message.is_object()) return {};
  auto it = message.find(name);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

Result<core::AccountApi> account_site_client(const Host& host) {
  TARNELL_TRY(require_account_site(host));
  return core::make_account_api_client(host.config.accountUrl);
}

void clear_game_account_data(LauncherState& state) {
  state.game_accounts.clear();
  state.delegated_accounts = nlohmann::json::object();
  state.last_character.reset();
  state.settings.gameAccount.clear();
  state.last_account = false;
}

bool is_portrait_crop(std::string_view crop) {
  if (crop.empty() || crop.size() > 32) return false;
  for (char c : crop)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

void install_account_commands(ServicesApi& api) {
  auto& commands = api.live_commands;
  commands["login"] = [](const platform::App& app, const Host& host, nlohmann::json) -> Task<Status> {
    co_return co_await run_login(app, clone_host(host));
  };
  commands["cancelLogin"] = [](const platform::App&, const Host& host, nlohmann::json) -> Task<Status> {
    co_return run_cancel_login(host);
  };
  commands["logout"] = [](const platform::App& app, const Host& host, nlohmann::json) -> Task<Status> {
    co_return co_await run_logout(app, clone_host(host));
  };
  commands["createGameAccount"] = [](const platform::App& app, const Host& host,
                                     nlohmann::json message) -> Task<Status> {
    co_return co_await run_create_game_account(app, clone_host(host), std::move(message));
  };
  commands["refreshGameAccounts"] = [](const platform::App& app, const Host& host, nlohmann::json) -> Task<Status> {
    co_return co_await run_refresh_game_accounts(app, clone_host(host));
  };
  commands["sendDiagnostic"] = [](const platform::App& app, const Host& host, nlohmann::json message) -> Task<Status> {
    co_return co_await run_send_diagnostic(app, clone_host(host), std::move(message));
  };
  commands["diagnostic"] = [](const platform::App&, const Host& host, nlohmann::json message) -> Task<Status> {
    co_return co_await run_page_diagnostic(clone_host(host), std::move(message));
  };
  api.run_ready_command = [](const platform::App& app, const Host& host, nlohmann::json message) -> Task<Status> {
    co_return co_await run_ready(app, clone_host(host), std::move(message));
  };
  api.refresh_site_content = [](const platform::App& app, const Host& host) -> Task<Status> {
    co_return co_await refresh_site_content(app, clone_host(host));
  };
  api.refresh_game_accounts = [](const platform::App& app, const Host& host, std::string session,
                                 std::string requested) -> Task<Status> {
    std::optional<std::string> wanted;
    if (!requested.empty()) wanted = std::move(requested);
    Status result = co_await refresh_game_accounts(app, clone_host(host), session, std::move(wanted));
    wipe_secret(session);
    co_return result;
  };
}

}  // namespace tarnell::session
