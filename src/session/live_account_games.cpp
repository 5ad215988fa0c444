// The game accounts of the signed-in master account: the list and the selection refreshed from
// the site under the operation gate, the last character of the selected account fetched in the
// background, and the page's commands that create a game account or reload the list.

#include <chrono>
#include <memory>

#include "account/game_accounts.hpp"
#include "core/messages.hpp"
#include "session/dispatch.hpp"
#include "session/live_account.hpp"
#include "session/live_gate.hpp"
#include "session/live_site.hpp"
#include "session/context.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

// The whole last-character fetch, portrait included.
constexpr std::chrono::seconds kCharacterTimeLimit{6};

void send(const PageDesk& desk, std::string_view type, nlohmann::json data) { desk->send(type, std::move(data)); }
void emit_state(const PageDesk& desk, const Host& host) { desk->emit_state(host); }

// True when the session slot still holds this very token. An empty slot counts as no match, the
// comparison takes constant time, and the copy read from the slot is wiped before the answer is
// returned. Code that awaited the site asks this before it stores anything.
bool slot_holds(const Host& host, std::string_view session) {
  auto current = host.services->session_slot.get();
  bool same = current && constant_time_equal(*current, session);
  if (current) wipe_secret(*current);
  return same;
}

bool listed(const std::vector<std::string>& accounts, std::string_view login) {
  for (const auto& a : accounts)
    if (a == login) return true;
  return false;
}

// The shared value maps a login to its owner. Anything other than an object means that no account
// is delegated.
bool delegated(const nlohmann::json& shared, std::string_view login) {
  return shared.is_object() && shared.contains(login);
}

// The selection after a list answer.
std::string choose_selection(const account::GameAccounts& answer, const std::string& candidate) {
  // A last account given by the answer outranks the candidate, even when it is given as none. With
  // accounts a and b and candidate b, an answer that gives none selects nothing, while an answer
  // that says nothing about it selects b.
  if (answer.last_account_given) {
    if (answer.last_account) return *answer.last_account;
  } else if (!candidate.empty() && listed(answer.accounts, candidate)) {
    return candidate;
  }
  // A lone account needs no choice. With none or several the selection stays empty.
  if (answer.accounts.size() == 1) return answer.accounts.front();
  return {};
}

// Runs detached, so every argument is taken by value: the caller's frame is gone by the time the
// fetch finishes.
Task<void> refresh_last_characters(platform::App app, Host host, std::string session, std::string login,
                                   CancellationToken token) {
  ScopedWipe wipe_session{session};
  auto client = account_site_client(host);
  // Errors end here silently, since nobody awaits this coroutine.
  if (!client) co_return;
  // The fetch ends after 6 seconds at the latest; then it counts as no character.
  auto executor = co_await asio::this_coro::executor;
  // Two tokens with different jobs: this one cuts the fetch short at the time limit, while the
  // parameter marks that a newer refresh took over and is looked at only after the fetch.
  CancellationToken limit;
  asio::steady_timer deadline(executor, kCharacterTimeLimit);
  // Cancelling the timer also calls this handler, but with an error code, so only a real expiry
  // cancels the fetch.
  deadline.async_wait([limit](const asio::error_code& ec) {
    if (!ec) limit.cancel();
  });
  auto fetched = co_await account::fetch_last_character(*client, limit, session, host.config.routingServer, login);
  deadline.cancel();
  std::optional<account::LastCharacter> character;
  // The outer check is for failure, the inner one for an account without a character. Either way
  // the empty value goes on to be stored and replaces the character shown before.
  if (fetched && *fetched) {
    character = std::move(**fetched);
    // A bad crop costs only the portrait; the character itself is kept.
    if (character->portraitCrop && !is_portrait_crop(*character->portraitCrop)) character->portraitCrop.reset();
  }
  if (token.is_cancelled() || !slot_holds(host, session)) co_return;
  // The selection may have changed during the fetch, so it is compared again under the same state
  // lock that covers the write. On a mismatch nothing is stored and no state is sent.
  bool stored = host.state->with([&](LauncherState& s) {
    if (s.settings.gameAccount != login || delegated(s.delegated_accounts, login)) return false;
    s.last_character = std::move(character);
    return true;
  });
  if (stored) emit_state(page_outlet(app, host), host);
}

}  // namespace

// Starts the background fetch and returns at once. It does nothing unless there is a session and
// the selected login is in the list and not delegated.
void spawn_character_refresh(const asio::any_io_executor& executor, const platform::App& app, const Host& host) {
  if (!master_account_routing(host)) return;
  auto session = current_session(*host.services);
  if (!session) return;
  ScopedWipe wipe_session{*session};
  std::optional<std::string> login = host.state->with([](LauncherState& s) -> std::optional<std::string> {
    const std::string& selected = s.settings.gameAccount;
    if (!listed(s.game_accounts, selected) || delegated(s.delegated_accounts, selected)) return std::nullopt;
    return selected;
  });
  if (!login) return;
  CancellationToken token;
  // The new token takes the slot before the old one is cancelled, so of two overlapping refreshes
  // only the later may store its character.
  auto previous = host.services->character_refresh_slot.exchange(token);
  if (previous) previous->cancel();
  // The coroutine gets its own copy of the session, because the local one is wiped when this
  // function returns.
  asio::co_spawn(executor, refresh_last_characters(app, clone_host(host), *session, std::move(*login), token),
                 asio::detached);
}

// Pass the login to select in `requested`, or nothing to keep the current selection. A session
// that is no longer current is no error: the result is success with the state untouched.
Task<Status> refresh_game_accounts(platform::App app, Host host, std::string session,
                                   std::optional<std::string> requested) {
  ScopedWipe wipe_session{session};
  const PageDesk desk = page_outlet(app, host);
  // The gate stays held across the site call, up to the end of the coroutine. Sign-in and sign-out
  // swap the session under the same gate, so the session is compared only after the wait.
  auto gate = co_await host.services->operation_gate.lock();
  auto current = current_session(*host.services);
  if (!current) co_return fail(std::move(current).error());
  const bool same = constant_time_equal(*current, session);
  wipe_secret(*current);
  if (!same) co_return Status{};

  std::optional<std::string> last_login;
  // The requested login is sent to the site only if the previous list answer carried a last
  // account, which is what the state's flag records.
  if (requested && host.state->with([](LauncherState& s) { return s.last_account; })) last_login = *requested;
  auto client = account_site_client(host);
  if (!client) co_return fail(std::move(client).error());
  const CancellationToken cancel;
  // The view points into `last_login`, which must therefore outlive the await below.
  std::optional<std::string_view> last_view;
  if (last_login) last_view = *last_login;
  auto answer = co_await account::fetch_game_accounts(*client, cancel, session, host.config.routingServer, last_view);

  // An answer for a session that sign-in or sign-out replaced meanwhile is dropped.
  if (!slot_holds(host, session)) co_return Status{};
  if (!answer) {
    Error error = std::move(answer).error();
    // Only a 401 ends the session, and only while it is still the current one. Other failures keep
    // the old list and selection.
    if (auto api = core::ApiError::from_error(error); api && api->status == 401) {
      end_master_session_if_current(host, desk, session);
      co_return refuse(LauncherErrorCode::SessionExpired);
    }
    emit_state(desk, host);
    co_return fail(std::move(error));
  }
  // List, selection and delegations change under one lock, so no reader sees the list of one
  // answer with the selection of another.
  host.state->with([&](LauncherState& s) {
    const std::string candidate = requested ? *requested : s.settings.gameAccount;
    const std::string selection = choose_selection(*answer, candidate);
    nlohmann::json shared = nlohmann::json::object();
    for (const auto& [login, owner] : answer->delegated) shared[login] = owner;
    s.settings.gameAccount = selection;
    s.last_account = answer->last_account_given;
    s.game_accounts = answer->accounts;
    s.delegated_accounts = std::move(shared);
    // The stored character belongs to one login. If it is that of a and the selection is now b, it
    // goes before the state is sent, and the background refresh fetches the new one.
    if (s.last_character && (s.last_character->login != selection || delegated(s.delegated_accounts, selection)))
      s.last_character.reset();
  });
  emit_state(desk, host);
  spawn_character_refresh(co_await asio::this_coro::executor, app, host);
  co_return Status{};
}

// The settings are saved after the refresh because the selection it may change is part of them. A
// failed refresh saves nothing.
Task<Status> refresh_game_accounts_for_session(platform::App app, Host host) {
  auto session = current_session(*host.services);
  if (!session) co_return fail(std::move(session).error());
  Status refreshed = co_await refresh_game_accounts(app, host, std::move(*session), std::nullopt);
  if (!refreshed) co_return refreshed;
  co_return save_settings(host);
}

Task<Status> run_create_game_account(platform::App app, Host host, nlohmann::json message) {
  const PageDesk desk = page_outlet(app, host);
  auto session = current_session(*host.services);
  if (!session) co_return fail(std::move(session).error());
  ScopedWipe wipe_session{*session};
  auto client = account_site_client(host);
  if (!client) co_return fail(std::move(client).error());
  std::string login = core::text_member(message, "login");
  std::string password = core::text_member(message, "password");
  std::string confirmation = core::text_member(message, "passwordConfirm");
  std::string operation = core::text_member(message, "operation");
  // The passwords are only handed to the call; the page's copy in the message goes too.
  if (message.is_object()) {
    // The reference reaches the string inside the message itself, so the wipe hits the original
    // and not a copy. The type check comes first because `get_ref` throws on a value that is not a
    // string.
    for (const char* name : {"password", "passwordConfirm"})
      if (auto it = message.find(name); it != message.end() && it->is_string())
        wipe_secret(it->get_ref<std::string&>());
  }
  ScopedWipe wipe_password{password};
  ScopedWipe wipe_confirmation{confirmation};
  const CancellationToken cancel;
  auto created = co_await account::create_game_account(*client, cancel, *session, host.config.routingServer, login,
                                                       password, confirmation, operation);
  if (!created) {
    Error error = std::move(created).error();
    auto api = core::ApiError::from_error(error);
    if (api && api->status == 401) {
      if (end_master_session_if_current(host, desk, *session)) {
        send(desk, "gameAccountCreateError", {{"key", "notice.sessionExpired"}});
        co_return refuse(LauncherErrorCode::SessionExpired);
      }
      // The session a sign-in or sign-out replaced meanwhile: the form may try again, and the
      // router drops the 401 of a session that is no longer the current one.
      send(desk, "gameAccountCreateError", {{"key", "error.accountCreateRetry"}});
      co_return fail(std::move(error));
    }
    // The site's code becomes the page's message key: a code `x` gives `error.x`, and no code
    // gives `error.accountUnavailable`.
    const std::string code = api && api->code ? *api->code : std::string("accountUnavailable");
    send(desk, "gameAccountCreateError", {{"key", "error." + code}});
    co_return fail(std::move(error));
  }
  // The new login is passed on as the one to select. The account exists even if reloading the list
  // fails, so the page is told of the creation either way and the list error is only returned.
  Status refreshed = co_await refresh_game_accounts(app, host, *session, *created);
  send(desk, "gameAccountCreated", {{"login", *created}});
  co_return refreshed;
}

// The finish message is sent after a failure too, so that the page learns of the end in both
// cases.
Task<Status> run_refresh_game_accounts(platform::App app, Host host) {
  Status refreshed = co_await refresh_game_accounts_for_session(app, host);
  send(page_outlet(app, host), "gameAccountsRefreshFinished", nlohmann::json::object());
  co_return refreshed;
}

}  // namespace tarnell::session
