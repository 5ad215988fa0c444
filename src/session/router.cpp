#include "session/router.hpp"

#include <array>
#include <map>

#include "core/model_settings.hpp"
#include "core/paths.hpp"
#include "session/live_account.hpp"
#include "session/context.hpp"
#include "session/live_ready.hpp"
#include "session/router_demo.hpp"
#include "session/router_live.hpp"
#include "session/router_settings.hpp"
#include "support/url.hpp"

namespace tarnell::session {
namespace {

using router::refuse_while_busy;
using router::text_field;

// clang-format off
constexpr std::array<std::string_view, 20> kForwarded = {
    "play",          "pause",         "login",          "update",         "verify",
    "cancel",        "logout",        "streamPair",     "cancelLogin",    "setupInstall",
    "streamReject",  "streamRevoke",  "streamEnable",   "previewReset",   "streamRefresh",
    "streamApprove", "streamDisable", "sendDiagnostic", "createGameAccount", "refreshGameAccounts"};

enum class Own {
  Mode, Open, Ready, Reload, Window, Folder, Refresh, Setting, Language, SetupInfo, OpenFolder,
  SetupLater, SetupBrowse, LauncherUpdate, MaintenanceIdle, Diagnostic,
};
// clang-format on

const std::map<std::string_view, Own>& own_commands() {
  // clang-format off
  static const std::map<std::string_view, Own> table = {
      {"mode", Own::Mode},           {"open", Own::Open},
      {"ready", Own::Ready},         {"reload", Own::Reload},
      {"window", Own::Window},       {"folder", Own::Folder},
      {"refresh", Own::Refresh},     {"setting", Own::Setting},
      {"language", Own::Language},   {"setupInfo", Own::SetupInfo},
      {"openFolder", Own::OpenFolder}, {"setupLater", Own::SetupLater},
      {"setupBrowse", Own::SetupBrowse}, {"launcherUpdate", Own::LauncherUpdate},
      {"maintenanceIdle", Own::MaintenanceIdle}, {"diagnostic", Own::Diagnostic},
  };
  // clang-format on
  return table;
}

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) {
  if (desk.send) desk.send(type, std::move(data));
}
void emit_state(const PageDesk& desk, const Host& host) {
  if (desk.emit_state) desk.emit_state(host);
}

Status unavailable_unless(bool present) {
  if (!present) return fail(feature_unavailable_error());
  return {};
}

Status mode(const Host& host, const PageDesk& desk, const nlohmann::json& message) {
  std::string value = text_field(message, "mode");
  bool known = value == "live" || value == "pts";
  if (host.demo) {
    if (known) {
      auto state = host.state->lock();
      if (state->busy || state->running) return refuse(LauncherErrorCode::Busy);
      state->channel = value;
    }
    emit_state(desk, host);
    send(desk, "modeUnchanged", nlohmann::json::object());
    return {};
  }
  if (!known || (value == "pts" && !host.pts_available)) return fail(std::string(kProfileNotConfiguredText));
  std::string previous;
  {
    auto state = host.state->lock();
    if (value == "pts") {
      const auto& profile = state->account_profile;
      if (profile.is_object()) {
        auto access = profile.find("client_access");
        if (access != profile.end() && access->is_object()) {
          auto pts = access->find("pts");
          if (pts != access->end() && pts->is_boolean() && !pts->get<bool>())
            return fail(std::string(kNoTestClientAccessText));
        }
      }
    }
    if (state->busy || state->running) return refuse(LauncherErrorCode::Busy);
    previous = state->channel;
  }
  TARNELL_TRY(unavailable_unless(bool(desk.restart)));
  TARNELL_TRY(core::write_file_atomically(host.data_folder, kModeFile, value));
  // The new process is started before this one lets its single-instance lock go; when it cannot
  // be started this launcher keeps running, so the file goes back to the channel it runs on.
  Status restarted = desk.restart();
  if (!restarted) {
    (void)core::write_file_atomically(host.data_folder, kModeFile, previous);
    return restarted;
  }
  return {};
}

Status open(const Host& host, const PageDesk& desk, const nlohmann::json& message) {
  LinkTarget link = TARNELL_TRY(resolve_link(host.config, text_field(message, "target")));
  if (link.address.size() < 8 || !link.address.starts_with("https://")) return fail(std::string(kInvalidLinkText));
  if (link.theme) {
    std::string theme = host.state->with([](LauncherState& s) { return core::normalize_theme(s.settings.theme); });
    link.address = with_theme_query(link.address, theme);
  }
  return open_https_link(desk, link.address);
}

Status window(const PageDesk& desk, const nlohmann::json& message) {
  std::string action = text_field(message, "action");
  std::optional<WindowAction> op;
  // clang-format off
  if (action == "drag") op = WindowAction::Drag;
  else if (action == "close") op = WindowAction::Close;
  else if (action == "minimize") op = WindowAction::Minimize;
  else if (action == "maximize") op = WindowAction::ToggleMaximize;
  // clang-format on
  if (op) {
    TARNELL_TRY(unavailable_unless(bool(desk.window)));
    TARNELL_TRY(desk.window(*op));
    if (*op == WindowAction::ToggleMaximize && desk.save_window_settings) desk.save_window_settings();
  }
  bool maximized = desk.window_maximized ? desk.window_maximized() : false;
  send(desk, "windowState", {{"maximized", maximized}});
  return {};
}

Task<Status> forward(const Host& host, const platform::App& app, const nlohmann::json& message, bool demo) {
  if (demo) co_return co_await run_demo_page_command(app, host, message);
  co_return co_await run_live_command(app, host, message);
}

Task<Status> launcher_update(const Host& host, const platform::App& app, const nlohmann::json& message) {
  if (host.demo) co_return Status{};
  // No launcher-update channel is configured: nothing to do.
  if (host.config.launcherUpdatesUrl.empty()) co_return Status{};
  if (auto busy = refuse_while_busy(host); !busy) co_return busy;
  SessionHooks::Command handler = session_hooks(host).run_launcher_update_command;
  co_return co_await handler(app, host, message);
}

}  // namespace

Error unknown_command_error(std::string_view name) { return Error("Неизвестная команда «" + std::string(name) + "»"); }

std::string page_command_name(const nlohmann::json& message) { return text_field(message, "command"); }

bool is_forwarded_command(std::string_view name) {
  for (auto f : kForwarded)
    if (f == name) return true;
  return false;
}

Result<LinkTarget> resolve_link(const core::Config& config, std::string_view target) {
  bool master = !config.standalone && !config.accountUrl.empty();
  auto account_link = [&](std::string_view suffix) -> Result<LinkTarget> {
    if (!master) return fail(std::string(kNoMasterAccountLinkText));
    return LinkTarget{config.accountUrl + std::string(suffix), true};
  };
  if (target == "site") return LinkTarget{config.siteUrl, true};
  if (target == "stream") {
    if (config.streamUrl.empty()) return fail(std::string(kUnknownLinkText));
    return LinkTarget{config.streamUrl, true};
  }
  if (target == "account") return account_link("");
  if (target == "security") return account_link("security");
  if (target == "register") return account_link("register");
  if (target == "gameAccounts") return account_link("accounts");
  if (target == "support") {
    if (!config.supportUrl.empty()) return LinkTarget{config.supportUrl, true};
    return LinkTarget{config.accountUrl + "support", true};
  }
  if (target == "discord" || target == "telegram") {
    std::string address;
    if (config.links.is_object()) {
      auto it = config.links.find(target);
      if (it != config.links.end() && it->is_string()) address = it->get<std::string>();
    }
    return LinkTarget{std::move(address), false};
  }
  return fail(std::string(kUnknownLinkText));
}

std::string with_theme_query(std::string_view address, std::string_view theme) {
  if (theme != "light" && theme != "dark") return std::string(address);
  auto url = Url::parse(address);
  if (!url || url->scheme() != "https") return std::string(address);
  std::string href = url->href();
  std::string fragment;
  if (auto hash = href.find('#'); hash != std::string::npos) {
    fragment = href.substr(hash);
    href.erase(hash);
  }
  // The normalised form may drop an empty "?", so the text itself decides.
  if (href.find('?') == std::string::npos)
    href += '?';
  else if (href.back() != '?')
    href += '&';
  href += "theme=";
  href += theme;
  return href + fragment;
}

Status open_https_link(const PageDesk& desk, std::string_view address) {
  if (address.size() < 8 || !address.starts_with("https://")) return fail(std::string(kInvalidLinkText));
  TARNELL_TRY(unavailable_unless(bool(desk.open_link)));
  return desk.open_link(address);
}

std::string site_start_link(const core::Config& config) { return config.siteUrl + "#start"; }

Task<Status> run_page_command(Host host, platform::App app, PageDesk desk, nlohmann::json message) {
  if (host.services->quitting.load()) co_return Status{};
  const std::string name = page_command_name(message);
  if (name.size() < 4 || name.size() > 19) co_return fail(unknown_command_error(name));
  if (is_forwarded_command(name)) co_return co_await forward(host, app, message, host.demo);
  auto found = own_commands().find(name);
  if (found == own_commands().end()) co_return fail(unknown_command_error(name));
  switch (found->second) {
    case Own::Mode: co_return mode(host, desk, message);
    case Own::Open: co_return open(host, desk, message);
    case Own::Ready: co_return co_await run_ready(app, clone_host(host), message);
    case Own::Reload:
      if (!desk.reload_page) co_return fail(feature_unavailable_error());
      co_return desk.reload_page();
    case Own::Window: co_return window(desk, message);
    case Own::Folder: co_return co_await router::pick_client_folder(host, desk, false);
    case Own::SetupBrowse: co_return co_await router::pick_client_folder(host, desk, true);
    case Own::Refresh: {
      if (!desk.refresh_content) co_return fail(feature_unavailable_error());
      auto refresh = desk.refresh_content;
      co_return co_await refresh(host);
    }
    case Own::Setting: co_return co_await router::setting(host, app, desk, message);
    case Own::Language: co_return router::language(host, desk, message);
    case Own::SetupInfo:
      if (desk.emit_setup_info) desk.emit_setup_info(host, std::nullopt);
      co_return Status{};
    case Own::OpenFolder: co_return router::open_game_folder(host, desk);
    case Own::SetupLater: co_return router::setup_later(host, desk);
    case Own::LauncherUpdate:
    case Own::MaintenanceIdle: co_return co_await launcher_update(host, app, message);
    case Own::Diagnostic:
      // Reports of the page's own script errors go to the live handler only.
      if (host.demo) co_return Status{};
      co_return co_await forward(host, app, message, false);
  }
  co_return fail(unknown_command_error(name));
}

}  // namespace tarnell::session
