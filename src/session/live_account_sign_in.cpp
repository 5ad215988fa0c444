// Master-account sign-in through the system browser and sign-out: one sign-in at a time, ended
// from outside through its token; the session swap under the operation gate; the account and a
// fresh state sent to the page afterwards.

#include "account/account_actions.hpp"
#include "account/account_store.hpp"
#include "account/authorization.hpp"
#include "core/messages.hpp"
#include "core/model_settings.hpp"
#include "session/live_account.hpp"
#include "session/live_gate.hpp"
#include "session/live_site.hpp"
#include "session/context.hpp"
#include "support/hex.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) { desk->send(type, std::move(data)); }
void emit_state(const PageDesk& desk, const Host& host) { desk->emit_state(host); }

void show_main_window(const platform::App& app) {
  auto window = app.get_window(core::kMainWindowLabel);
  if (!window) return;
  (void)window->show();
  (void)window->unminimize();
  (void)window->focus();
}

// Gives null for a value that is no object or has no `id`, so a signed-out profile `{}` can be
// compared with an account without a special case.
nlohmann::json id_of(const nlohmann::json& account) {
  if (!account.is_object()) return nullptr;
  auto it = account.find("id");
  return it == account.end() ? nlohmann::json(nullptr) : *it;
}

// Clears the sign-in slot when the sign-in ends, however it ends.
struct SignInSlotRelease {
  SessionServices& runtime;
  // A destructor does this so that an exception leaving the sign-in frees the slot too; otherwise
  // every later sign-in would be taken for a second one.
  ~SignInSlotRelease() { runtime.sign_in_slot.set(std::nullopt); }
};

}  // namespace

Task<Status> run_login(platform::App app, Host host) {
  const PageDesk desk = page_outlet(app, host);
  auto client = account_site_client(host);
  if (!client) co_return fail(std::move(client).error());
  // The slot gets a copy that shares its cancellation with this token, which is how
  // `run_cancel_login` reaches the running sign-in.
  const CancellationToken token;
  // The test and the claim happen under one lock, so two quick clicks cannot both start a sign-in.
  const bool started = host.services->sign_in_slot.with([&](std::optional<CancellationToken>& slot) {
    if (slot) return false;
    slot = token;
    return true;
  });
  // A sign-in is running already: its browser window is open.
  if (!started) co_return Status{};
  const auto [language, theme] = host.state->with([](LauncherState& s) {
    return std::pair{s.settings.language, s.settings.theme};
  });

  // A placeholder error, overwritten below; it is declared out here because the result must
  // outlive the block that holds the slot.
  Result<account::SignInResult> signed_in = fail("");
  {
    SignInSlotRelease release{*host.services};
    account::SignInHooks hooks;
    hooks.theme = theme;
    hooks.show_code = [desk](std::string_view code) { send(desk, "loginPending", {{"code", code}}); };
    hooks.open_browser = [desk](std::string_view url) -> Status { return desk->open_link(url); };
    signed_in = co_await account::browser_sign_in(*client, token, language, std::move(hooks));
  }
  // Sent after success, failure and cancel alike, and only once the slot is free, so the page may
  // start a new sign-in straight away.
  send(desk, "loginFinished", nlohmann::json::object());
  if (token.is_cancelled()) co_return Status{};
  if (!signed_in) co_return fail(std::move(signed_in).error());
  show_main_window(app);

  // A reference into `signed_in`, which stays in the coroutine's frame until the end.
  const std::string& session = signed_in->session;
  nlohmann::json account = std::move(signed_in->account);
  const CancellationToken calls;
  // A failed profile call is no reason to stop: the account that came with the sign-in is used
  // instead.
  if (auto profile = co_await account::fetch_profile(*client, calls, session)) account = std::move(*profile);

  {
    // The block ends the hold on the gate before the list refresh at the bottom, which locks the
    // same gate itself.
    auto gate = co_await host.services->operation_gate.lock();
    std::optional<std::string> old = host.services->session_slot.get();
    host.services->session_slot.clear();
    if (old) {
      ScopedWipe wipe_old{*old};
      // The replaced session is also ended on the site, but not when the site returned the same
      // token again, since that would end the new session. A failed sign-out does not stop the
      // swap.
      if (!constant_time_equal(*old, session)) (void)co_await account::sign_out(*client, calls, *old);
    }
    if (!is_lower_hex(session, 64)) co_return fail("Неверная сессия");
    if (auto stored = account::store_master_session(host.services->session_slot, host.data_folder,
                                                    host.config.accountUrl, session);
        !stored)
      co_return stored;
    host.state->with([&](LauncherState& s) {
      // Compared before the profile is overwritten. Signing in again with the same id keeps the
      // game account data; going from id 7 to id 8, or from none to 7, clears it.
      if (id_of(s.account_profile) != id_of(account)) clear_game_account_data(s);
      s.account_profile = account;
    });
    if (auto saved = save_settings(host); !saved) co_return saved;
    send(desk, "account", account);
    emit_state(desk, host);
  }
  co_return co_await refresh_game_accounts_for_session(app, host);
}

// Only cancels and leaves the slot filled; the running sign-in empties it as it unwinds. Without a
// sign-in this does nothing.
Status run_cancel_login(const Host& host) {
  host.services->sign_in_slot.with([](std::optional<CancellationToken>& slot) {
    if (slot) slot->cancel();
  });
  return {};
}

Task<Status> run_logout(platform::App app, Host host) {
  const PageDesk desk = page_outlet(app, host);
  // A download of the closed channel cannot go on without the session.
  if (host.config.authenticatedDownloads)
    host.services->current_operation_slot.with([](std::optional<CancellationToken>& slot) {
      if (slot) slot->cancel();
    });
  (void)run_cancel_login(host);
  // Both cancels come before this wait, so the work they stop need not run to its end first.
  auto gate = co_await host.services->operation_gate.lock();
  std::optional<std::string> session = host.services->session_slot.get();
  // The slot is emptied before the site is called, so a fetch that is still under way finds its
  // session gone and drops its answer.
  host.services->session_slot.clear();
  if (session) {
    ScopedWipe wipe_session{*session};
    auto client = account_site_client(host);
    if (!client) co_return fail(std::move(client).error());
    const CancellationToken calls;
    (void)co_await account::sign_out(*client, calls, *session);
  }
  // The stored session file is looked for only with an account address set and outside standalone
  // mode.
  if (!host.config.standalone && !host.config.accountUrl.empty()) {
    auto file = account::master_session_file(host.data_folder, host.config.accountUrl);
    if (!file) co_return fail(std::move(file).error());
    if (auto removed = account::remove_if_exists(file->folder, file->name); !removed) co_return removed;
  }
  host.state->with([](LauncherState& s) {
    s.account_profile = nlohmann::json::object();
    clear_game_account_data(s);
  });
  // The emptied state is saved before the page hears of the sign-out; if saving fails, the error
  // is returned and neither message is sent.
  if (auto saved = save_settings(host); !saved) co_return saved;
  send(desk, "account", nlohmann::json::object());
  emit_state(desk, host);
  co_return Status{};
}

}  // namespace tarnell::session
