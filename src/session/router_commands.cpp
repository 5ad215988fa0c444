// The router's own commands: the window, links, the client folder, the settings, the interface
// language, the channel and the launcher's own update.

#include <system_error>

#include "client/updater_index.hpp"
#include "core/messages.hpp"
#include "core/folders.hpp"
#include "core/model_settings.hpp"
#include "core/paths.hpp"
#include "release/release_localization.hpp"
#include "session/live_account.hpp"
#include "session/context.hpp"
#include "session/live_gate.hpp"
#include "session/launcher_update_command.hpp"
#include "session/router_commands.hpp"
#include "session/settings_command.hpp"
#include "support/url.hpp"

namespace tarnell::session {

Result<LinkTarget> resolve_link(const core::Config& config, std::string_view target) {
  bool master = !config.standalone && !config.accountUrl.empty();
  // The suffix is appended without a separator, so accountUrl has to end with a slash for
  // "security" to become a path segment of its own.
  auto account_link = [&](std::string_view suffix) -> Result<LinkTarget> {
    if (!master) return fail(std::string(kNoMasterAccountLinkText));
    return LinkTarget{config.accountUrl + std::string(suffix), true};
  };
  if (target == "site") return LinkTarget{config.siteUrl, true};
  if (target == "stream") {
    // A build without a stream address answers as if the target did not exist.
    if (config.streamUrl.empty()) return fail(std::string(kUnknownLinkText));
    return LinkTarget{config.streamUrl, true};
  }
  if (target == "account") return account_link("");
  if (target == "security") return account_link("security");
  if (target == "register") return account_link("register");
  if (target == "gameAccounts") return account_link("accounts");
  if (target == "support") {
    if (!config.supportUrl.empty()) return LinkTarget{config.supportUrl, true};
    // This fallback does not go through account_link, so a standalone configuration gets it too.
    // With an empty accountUrl the result is the bare word "support", which open refuses.
    return LinkTarget{config.accountUrl + "support", true};
  }
  if (target == "discord" || target == "telegram") {
    std::string address;
    if (config.links.is_object()) {
      auto it = config.links.find(target);
      if (it != config.links.end() && it->is_string()) address = it->get<std::string>();
    }
    // A missing or non-text entry leaves the address empty, and open then reports an invalid link.
    // The flag is false because these lead to outside services that get no theme parameter.
    return LinkTarget{std::move(address), false};
  }
  return fail(std::string(kUnknownLinkText));
}

// Adds the theme to the query and keeps the fragment last: a path "a?b=1#top" with "dark" becomes
// "a?b=1&theme=dark#top". Any other theme, an address that does not parse and a scheme other than
// https return the text exactly as given, not normalised.
std::string with_theme_query(std::string_view address, std::string_view theme) {
  if (theme != "light" && theme != "dark") return std::string(address);
  auto url = Url::parse(address);
  if (!url || url->scheme() != "https") return std::string(address);
  std::string href = url->href();
  std::string fragment;
  // The fragment is cut off first, since text appended after "#" would belong to it and not to the
  // query.
  if (auto hash = href.find('#'); hash != std::string::npos) {
    fragment = href.substr(hash);
    href.erase(hash);
  }
  // The normalised form may drop an empty "?", so the text itself decides.
  if (href.find('?') == std::string::npos)
    href += '?';
  else if (href.back() != '?')
    href += '&';
  // Here href ends with "?" or "&": "a" became "a?", "a?" was left alone and "a?b=1" became
  // "a?b=1&".
  href += "theme=";
  href += theme;
  return href + fragment;
}

Status open_https_link(const PageDesk& desk, std::string_view address) {
  if (address.size() < 8 || !address.starts_with("https://")) return fail(std::string(kInvalidLinkText));
  return desk->open_link(address);
}

std::string site_start_link(const core::Config& config) { return config.siteUrl + "#start"; }

namespace router {
namespace {

void emit_state(const PageDesk& desk, const Host& host) { desk->emit_state(host); }
void emit_setup_info(const PageDesk& desk, const Host& host, const std::optional<std::string>& folder) {
  desk->emit_setup_info(host, folder);
}

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) { desk->send(type, std::move(data)); }

Status unavailable_unless(bool present) {
  if (!present) return fail(feature_unavailable_error());
  return {};
}

// The overload with an error code does not throw; a path that is missing or cannot be read counts
// as no folder. A link to a folder counts as one.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The game language in effect, as the release's table maps it (a table that does not pass its
// own check is not used).
std::string mapped_game_language(const core::Settings& settings, const std::optional<release::Localization>& table) {
  const std::string& code = core::effective_game_language(settings);
  if (table && release::validate_localization(*table)) return release::language_bit(*table, code).code;
  return code;
}

}  // namespace

// In the demonstration the channel changes in memory at once. Live, it is written to the mode file
// and the launcher restarts; the running state's channel is left as it is.
Status mode(const Host& host, const PageDesk& desk, const nlohmann::json& message) {
  std::string value = core::text_member(message, "mode");
  bool known = value == "live" || value == "pts";
  if (host.demo) {
    if (known) {
      // The lock ends with this block, before emit_state, because building the snapshot takes the
      // state lock itself.
      auto state = host.state->lock();
      if (state->busy || state->running) return refuse(LauncherErrorCode::Busy);
      state->channel = value;
    }
    emit_state(desk, host);
    // Sent in each demonstration case that was not refused, even when the channel has just
    // changed, as no restart follows.
    send(desk, "modeUnchanged", nlohmann::json::object());
    return {};
  }
  if (!known || (value == "pts" && !host.pts_available)) return fail(std::string(kProfileNotConfiguredText));
  std::string previous;
  {
    // The access check, the busy check and the read of the current channel share one lock. It is
    // released before the file is written and the restart begins.
    auto state = host.state->lock();
    if (value == "pts") {
      const auto& profile = state->account_profile;
      if (profile.is_object()) {
        auto access = profile.find("client_access");
        if (access != profile.end() && access->is_object()) {
          auto pts = access->find("pts");
          // Only an explicit false denies access. A signed-out profile, a missing member or a
          // value of another type lets the switch go on.
          if (pts != access->end() && pts->is_boolean() && !pts->get<bool>())
            return fail(std::string(kNoTestClientAccessText));
        }
      }
    }
    if (state->busy || state->running) return refuse(LauncherErrorCode::Busy);
    previous = state->channel;
  }
  // Tested before the file is written: without its parts the desk could not restart, and the file
  // would name a channel that is not running.
  TARNELL_TRY(unavailable_unless(desk.has_parts()));
  TARNELL_TRY(core::write_file_atomically(host.data_folder, kModeFile, value));
  // The new process is started before this one lets its single-instance lock go; when it cannot
  // be started this launcher keeps running, so the file goes back to the channel it runs on.
  Status restarted = desk->restart();
  if (!restarted) {
    (void)core::write_file_atomically(host.data_folder, kModeFile, previous);
    // The caller gets the restart's error; the result of writing the old channel back is ignored.
    return restarted;
  }
  return {};
}

Status open(const Host& host, const PageDesk& desk, const nlohmann::json& message) {
  LinkTarget link = TARNELL_TRY(resolve_link(host.config, core::text_member(message, "target")));
  // Checked before the theme step so that an empty or relative address never gets there;
  // open_https_link repeats the check on the finished address.
  if (link.address.size() < 8 || !link.address.starts_with("https://")) return fail(std::string(kInvalidLinkText));
  if (link.theme) {
    std::string theme = host.state->with([](LauncherState& s) { return core::normalize_theme(s.settings.theme); });
    link.address = with_theme_query(link.address, theme);
  }
  return open_https_link(desk, link.address);
}

Status window(const PageDesk& desk, const nlohmann::json& message) {
  std::string action = core::text_member(message, "action");
  std::optional<WindowAction> op;
  // clang-format off
  if (action == "drag") op = WindowAction::Drag;
  else if (action == "close") op = WindowAction::Close;
  else if (action == "minimize") op = WindowAction::Minimize;
  else if (action == "maximize") op = WindowAction::ToggleMaximize;
  // clang-format on
  if (op) {
    // A failed action returns here, so nothing is saved and no windowState is sent.
    TARNELL_TRY(desk->window(*op));
    if (*op == WindowAction::ToggleMaximize) desk->save_window_settings();
  }
  // Asked after the action, so the page learns the resulting state. An unknown action changes
  // nothing and just gets this answer.
  bool maximized = desk->window_maximized();
  send(desk, "windowState", {{"maximized", maximized}});
  return {};
}

Task<Status> launcher_update(const Host& host, const platform::App& app, const nlohmann::json& message) {
  // This and the next exit come before the busy check, so they succeed quietly even while an
  // operation runs.
  if (host.demo) co_return Status{};
  // No launcher-update channel is configured: nothing to do.
  if (host.config.launcherUpdatesUrl.empty()) co_return Status{};
  if (auto busy = refuse_while_busy(host); !busy) co_return busy;
  co_return co_await session_hooks(host).run_launcher_update_command(app, host, message);
}

// The answer holds for the moment of the call, so a caller that waits in between has to ask again,
// as pick_client_folder does.
Status refuse_while_busy(const Host& host) { return admit(*host.state, Operation::StateCommand); }

Task<Status> pick_client_folder(const Host& host, const PageDesk& desk, bool setup_browse) {
  if (auto busy = refuse_while_busy(host); !busy) co_return busy;
  std::filesystem::path start = core::default_game_folder();
  // The picker opens one level above the default folder, which may not exist yet: for
  // "Games/Client" it starts in "Games". The comparison covers a root, whose parent is itself.
  if (start.has_parent_path() && start.parent_path() != start) start = start.parent_path();
  std::optional<std::filesystem::path> start_at;
  if (is_folder(start)) start_at = start;
  Result<std::optional<std::filesystem::path>> picked =
      co_await desk->pick_folder(std::string(kFolderPickerTitle), start_at);
  if (!picked) co_return fail(std::move(picked).error());
  if (!*picked) co_return Status{};  // cancelled
  const std::filesystem::path folder = **picked;
  // Another operation may have begun while the dialog was open, so the first answer no longer
  // counts.
  if (auto busy = refuse_while_busy(host); !busy) co_return busy;
  if (auto checked = check_game_folder(host, folder); !checked) co_return checked;
  if (setup_browse) {
    emit_setup_info(desk, host, folder.string());
    co_return Status{};
  }
  // The index is read before the lock is taken; the lock is held only for the stores.
  auto index = client::open_client_index(folder);
  // A folder without a readable index is accepted and stored without a version; the snapshot then
  // looks on the disk to tell whether a client is present.
  std::optional<std::string> version = index ? index->version : std::nullopt;
  {
    // The three values change under one lock, so no snapshot can pair the new folder with the old
    // version. The earlier verification belonged to the previous folder and is withdrawn.
    auto state = host.state->lock();
    state->settings.gameFolder = folder.string();
    state->verified = false;
    state->client_version = version;
  }
  if (auto saved = save_settings(host); !saved) co_return saved;
  emit_state(desk, host);
  emit_setup_info(desk, host, std::nullopt);
  co_return Status{};
}

Status open_game_folder(const Host& host, const PageDesk& desk) {
  // Copied out so that the disk checks and the opening run without the lock. The folder is tested
  // anew because it may have vanished since it was stored.
  std::string folder = host.state->with([](LauncherState& s) { return s.settings.gameFolder; });
  if (folder.empty() || !core::validate_user_folder(folder) || !is_folder(folder))
    return refuse(LauncherErrorCode::GameFolderUnavailable);
  return desk->open_folder(folder);
}

Status setup_later(const Host& host, const PageDesk& desk) {
  host.state->with([](LauncherState& s) { s.settings.setupDismissed = true; });
  TARNELL_TRY(save_settings(host));
  emit_state(desk, host);
  return {};
}

Task<Status> setting(const Host& host, const platform::App& app, const PageDesk& desk, const nlohmann::json& message) {
  std::string key = core::text_member(message, "key");
  bool master = !host.config.standalone && !host.config.accountUrl.empty();
  // With an account site, choosing a game account goes through refresh_game_accounts, and nothing
  // is stored here. In the demonstration or without such a site it is an ordinary setting.
  if (key == "gameAccount" && !host.demo && master) {
    std::string login = core::text_member(message, "value");
    bool listed = host.state->with([&](LauncherState& s) {
      for (const auto& account : s.game_accounts)
        if (account == login) return true;
      return false;
    });
    // An unlisted login is not an error: the state is sent again, so the page returns to the
    // account in effect.
    if (!listed) {
      emit_state(desk, host);
      co_return Status{};
    }
    auto session = current_session(*host.services);
    if (!session) co_return fail(std::move(session).error());
    std::optional<std::string> requested;
    if (!login.empty()) requested = std::move(login);
    co_return co_await refresh_game_accounts(app, clone_host(host), std::move(*session), std::move(requested));
  }
  // The value is passed as raw JSON, not as text, because settings can be of other types.
  if (auto applied = apply_setting(host, key, core::any_member(message, "value")); !applied) co_return applied;
  if (auto saved = save_settings(host); !saved) co_return saved;
  emit_state(desk, host);
  co_return Status{};
}

Status language(const Host& host, const PageDesk& desk, const nlohmann::json& message) {
  std::string code = core::text_member(message, "language");
  // An unsupported code is ignored: success, with nothing changed, saved or sent.
  if (!is_supported_language(code)) return {};
  {
    auto state = host.state->lock();
    // The change is made on a copy, so a refusal below leaves the settings untouched.
    core::Settings next = state->settings;
    next.language = code;
    // The interface language can alter the game language in effect, so both are mapped and
    // compared. If two interface languages map to the same game code, the switch is allowed during
    // a running game and the verification stays; if the codes differ, it is refused while busy or
    // running and otherwise withdraws the verification.
    if (mapped_game_language(state->settings, state->game_language_table) !=
        mapped_game_language(next, state->game_language_table)) {
      if (state->busy || state->running) return refuse(LauncherErrorCode::Busy);
      state->verified = false;
    }
    state->settings = std::move(next);
  }
  TARNELL_TRY(save_settings(host));
  emit_state(desk, host);
  return {};
}

}  // namespace router
}  // namespace tarnell::session
