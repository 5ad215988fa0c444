// The router's live table: every page command that the live handler serves, by name, with the
// command body that runs it. A name outside it gets the live handler's refusal.

#include <map>

#include "session/live_account.hpp"
#include "session/live_client_ops.hpp"
#include "session/live_launch.hpp"
#include "session/live_stream_commands.hpp"
#include "session/router.hpp"
#include "session/router_live.hpp"

namespace tarnell::session {
namespace {

// A command body over the live launcher; app and host outlive the await.
using LiveCommand = Task<Status> (*)(const platform::App&, const Host&, nlohmann::json);

// run_play gets its own clone of the host instead of the caller's reference, and the message is
// moved on because this coroutine already owns it.
Task<Status> play(const platform::App& app, const Host& host, nlohmann::json message) {
  co_return co_await run_play(app, clone_host(host), std::move(message));
}
// Serves three names of the table, "update", "verify" and "setupInstall". The message goes on
// whole, since its "command" member is all that still tells them apart here.
Task<Status> client_operation(const platform::App& app, const Host& host, nlohmann::json message) {
  co_return co_await run_client_operation(app, host, std::move(message));
}
// Shares run_pause_or_cancel with cancel below and differs only in the enum value. The message is
// dropped, so other fields the page sends have no effect.
Task<Status> pause(const platform::App& app, const Host& host, nlohmann::json) {
  co_return co_await run_pause_or_cancel(app, host, PauseOrCancel::Pause);
}
Task<Status> cancel(const platform::App& app, const Host& host, nlohmann::json) {
  co_return co_await run_pause_or_cancel(app, host, PauseOrCancel::Cancel);
}
Task<Status> login(const platform::App& app, const Host& host, nlohmann::json) {
  co_return co_await run_login(app, clone_host(host));
}
// run_cancel_login returns its Status directly, with nothing to await; this is a coroutine only to
// fit the LiveCommand signature.
Task<Status> cancel_login(const platform::App&, const Host& host, nlohmann::json) { co_return run_cancel_login(host); }
Task<Status> logout(const platform::App& app, const Host& host, nlohmann::json) {
  co_return co_await run_logout(app, clone_host(host));
}
Task<Status> create_game_account(const platform::App& app, const Host& host, nlohmann::json message) {
  co_return co_await run_create_game_account(app, clone_host(host), std::move(message));
}
Task<Status> refresh_game_accounts(const platform::App& app, const Host& host, nlohmann::json) {
  co_return co_await run_refresh_game_accounts(app, clone_host(host));
}
Task<Status> send_diagnostic(const platform::App& app, const Host& host, nlohmann::json message) {
  co_return co_await run_send_diagnostic(app, clone_host(host), std::move(message));
}
Task<Status> page_diagnostic(const platform::App&, const Host& host, nlohmann::json message) {
  co_return co_await run_page_diagnostic(clone_host(host), std::move(message));
}
// Every name taken from kStreamCommands lands here, so the whole message is passed on to keep the
// name.
Task<Status> stream(const platform::App& app, const Host& host, nlohmann::json message) {
  co_return co_await run_stream_command(app, host, std::move(message));
}

// The table is built once, on the first call, and is const afterwards, so lookups need no lock.
// Its keys are views that do not own their text: a key must come from a literal or other storage
// that lasts as long as the program.
const std::map<std::string_view, LiveCommand>& live_commands() {
  static const std::map<std::string_view, LiveCommand> table = [] {
    std::map<std::string_view, LiveCommand> commands = {
        {"play", play},
        {"update", client_operation},
        {"verify", client_operation},
        {"setupInstall", client_operation},
        {"pause", pause},
        {"cancel", cancel},
        {"login", login},
        {"cancelLogin", cancel_login},
        {"logout", logout},
        {"createGameAccount", create_game_account},
        {"refreshGameAccounts", refresh_game_accounts},
        {"sendDiagnostic", send_diagnostic},
        {"diagnostic", page_diagnostic},
    };
    // emplace keeps an entry that already exists, so a stream name equal to one listed above would
    // still run the body above.
    for (std::string_view name : kStreamCommands) commands.emplace(name, stream);
    return commands;
  }();
  return table;
}

}  // namespace

Error live_command_refusal(std::string_view name) {
  return Error("Функция «" + std::string(name) + "» ещё переносится в Native; демонстрационный ответ отключён");
}

// The coroutine holds app and host by reference across the await, so the caller must keep both
// alive until the task ends; the message is its own.
Task<Status> run_live_command(const platform::App& app, const Host& host, nlohmann::json message) {
  // Kept as a separate string because the message is moved into the command body below, while the
  // name also serves the lookup and the refusal.
  const std::string name = page_command_name(message);
  auto found = live_commands().find(name);
  if (found == live_commands().end()) co_return fail(live_command_refusal(name));
  co_return co_await found->second(app, host, std::move(message));
}

}  // namespace tarnell::session
