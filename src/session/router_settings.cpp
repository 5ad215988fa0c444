// The router's commands of the client folder, the settings and the interface language.

#include <system_error>

#include "client/updater_index.hpp"
#include "core/folders.hpp"
#include "core/model_settings.hpp"
#include "release/release_localization.hpp"
#include "session/live_account.hpp"
#include "session/context.hpp"
#include "session/live_gate.hpp"
#include "session/router.hpp"
#include "session/router_settings.hpp"
#include "session/settings_command.hpp"

namespace tarnell::session::router {
namespace {

// An outlet that is not set is skipped silently, unlike pick_folder and open_folder, whose absence
// is reported as an error.
void emit_state(const PageDesk& desk, const Host& host) {
  if (desk.emit_state) desk.emit_state(host);
}
void emit_setup_info(const PageDesk& desk, const Host& host, const std::optional<std::string>& folder) {
  if (desk.emit_setup_info) desk.emit_setup_info(host, folder);
}

// The error_code overload makes a missing or unreadable path count as "not a folder" instead of
// throwing.
bool is_folder(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

// The game language in effect, as the release's table maps it (a table that does not pass its
// own check is not used).
std::string mapped_game_language(const core::Settings& settings, const std::optional<release::Localization>& table) {
  const std::string& code = core::effective_game_language(settings);
  // Two codes that the table maps to one result compare equal in language(); without a usable
  // table the codes themselves are compared.
  if (table && release::validate_localization(*table)) return release::language_bit(*table, code).code;
  return code;
}

}  // namespace

// A missing member, a number and an empty string all read as "", so a caller cannot tell them
// apart.
std::string text_field(const nlohmann::json& message, std::string_view member) {
  if (!message.is_object()) return {};
  auto it = message.find(member);
  if (it == message.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

nlohmann::json any_field(const nlohmann::json& message, std::string_view member) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(member);
  return it == message.end() ? nlohmann::json(nullptr) : *it;
}

// Both flags are read under one lock, but it is released on return, so the answer can go stale. A
// Status that tests false means the refusal.
Status refuse_while_busy(const Host& host) {
  bool busy = host.state->with([](LauncherState& s) { return s.busy || s.running; });
  if (busy) return refuse(LauncherErrorCode::Busy);
  return {};
}

Task<Status> pick_client_folder(const Host& host, const PageDesk& desk, bool setup_browse) {
  if (auto busy = refuse_while_busy(host); !busy) co_return busy;
  if (!desk.pick_folder) co_return fail(feature_unavailable_error());
  std::filesystem::path start = core::default_game_folder();
  // Starts one level above the default folder: for /games/client the picker opens at /games. A
  // root is its own parent and stays as it is.
  if (start.has_parent_path() && start.parent_path() != start) start = start.parent_path();
  std::optional<std::filesystem::path> start_at;
  if (is_folder(start)) start_at = start;
  // A copy in the coroutine's own frame, so the call does not depend on the desk's member while
  // the dialog is open.
  auto picker = desk.pick_folder;
  Result<std::optional<std::filesystem::path>> picked = co_await picker(std::string(kFolderPickerTitle), start_at);
  if (!picked) co_return fail(std::move(picked).error());
  // The outer result tells whether the picker failed, the inner optional whether a folder was
  // chosen.
  if (!*picked) co_return Status{};  // cancelled
  const std::filesystem::path folder = **picked;
  // Checked again because an operation or a game may have started while the dialog was open.
  if (auto busy = refuse_while_busy(host); !busy) co_return busy;
  if (auto checked = check_game_folder(host, folder); !checked) co_return checked;
  // Browsing during setup only reports the folder to the page; the settings and the state stay
  // untouched.
  if (setup_browse) {
    emit_setup_info(desk, host, folder.string());
    co_return Status{};
  }
  // The index is read before the lock is taken; the lock is held only for the stores.
  auto index = client::open_client_index(folder);
  // A folder whose index cannot be opened is still accepted, with no client version.
  std::optional<std::string> version = index ? index->version : std::nullopt;
  {
    // The three stores share one lock, so no reader sees the new folder with the old folder's
    // verified flag or version.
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
  std::string folder = host.state->with([](LauncherState& s) { return s.settings.gameFolder; });
  // The cheap tests come first; the disk is touched only for a non-empty path that passes
  // validation.
  if (folder.empty() || !core::validate_user_folder(folder) || !is_folder(folder))
    return refuse(LauncherErrorCode::GameFolderUnavailable);
  if (!desk.open_folder) return fail(feature_unavailable_error());
  return desk.open_folder(folder);
}

Status setup_later(const Host& host, const PageDesk& desk) {
  host.state->with([](LauncherState& s) { s.settings.setupDismissed = true; });
  TARNELL_TRY(save_settings(host));
  emit_state(desk, host);
  return {};
}

Task<Status> setting(const Host& host, const platform::App& app, const PageDesk& desk, const nlohmann::json& message) {
  std::string key = text_field(message, "key");
  bool master = !host.config.standalone && !host.config.accountUrl.empty();
  // Only a live launcher with a master account takes this branch; otherwise "gameAccount" goes
  // through apply_setting like any other key.
  if (key == "gameAccount" && !host.demo && master) {
    std::string login = text_field(message, "value");
    bool listed = host.state->with([&](LauncherState& s) {
      for (const auto& account : s.game_accounts)
        if (account == login) return true;
      return false;
    });
    // A login no longer in the list is not an error: the page is sent the current state again and
    // nothing changes.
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
  // The order matters: a refused value is never saved, and the page sees the new state only after
  // a successful save.
  if (auto applied = apply_setting(host, key, any_field(message, "value")); !applied) co_return applied;
  if (auto saved = save_settings(host); !saved) co_return saved;
  emit_state(desk, host);
  co_return Status{};
}

Status language(const Host& host, const PageDesk& desk, const nlohmann::json& message) {
  std::string code = text_field(message, "language");
  // An unsupported code is ignored and reported as success.
  if (!is_supported_language(code)) return {};
  {
    auto state = host.state->lock();
    // The change is tried on a copy to compare the game language before and after. If both
    // languages map to the same game code, the switch is allowed even while a game runs, and
    // verified survives.
    core::Settings next = state->settings;
    next.language = code;
    if (mapped_game_language(state->settings, state->game_language_table) !=
        mapped_game_language(next, state->game_language_table)) {
      // Returns before anything is stored, so a refusal leaves the settings as they were.
      if (state->busy || state->running) return refuse(LauncherErrorCode::Busy);
      state->verified = false;
    }
    state->settings = std::move(next);
  }
  TARNELL_TRY(save_settings(host));
  emit_state(desk, host);
  return {};
}

}  // namespace tarnell::session::router
