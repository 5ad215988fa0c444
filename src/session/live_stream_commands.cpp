// The stream command executor: the stored stream tokens merged once per run, the coordinator
// state loaded once, one command's action, the refresh, the host's liveness and `streamState`.

#include "session/live_stream_commands.hpp"

#include <array>

#include "account/account.hpp"
#include "core/messages.hpp"
#include "core/net.hpp"
#include "core/paths.hpp"
#include "session/live_gate.hpp"
#include "session/live_site.hpp"
#include "session/live_stream_host.hpp"
#include "session/live_stream_state.hpp"
#include "session/live_stream_windows.hpp"
#include "session/context.hpp"
#include "streaming/stream_decisions.hpp"
#include "streaming/stream_errors.hpp"
#include "streaming/stream_files.hpp"
#include "streaming/stream_host_config.hpp"
#include "streaming/stream_permit.hpp"
#include "support/secret.hpp"

namespace tarnell::session {
namespace {

using streaming::StreamFailure;

// `pid`: a non-negative integer, its low 32 bits; anything else (0 included) is no choice.
std::uint32_t chosen_pid(const nlohmann::json& message) {
  if (!message.is_object()) return 0;
  const auto it = message.find("pid");
  if (it == message.end()) return 0;
  // The cut can change the meaning of a large number: 4294967297 becomes 1, and 4294967296 becomes
  // 0, which start_host takes as no choice.
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(it->get<std::uint64_t>());
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
    return static_cast<std::uint32_t>(it->get<std::int64_t>());
  return 0;
}

// The stored stream tokens join the map once per run; a token already in the map wins.
void merge_stored_tokens(const Host& host) {
  // The flag goes up before the file is read, so the file is read once per run whatever it yields.
  if (host.services->stream_token_merged.exchange(true)) return;
  streaming::StreamTokenStore stored = streaming::read_stream_tokens(host.data_folder);
  host.services->stream_tokens.with([&](std::map<std::uint32_t, std::string>& tokens) {
    for (const auto& [pid, token] : stored.entries())
      if (!tokens.contains(pid)) tokens.emplace(pid, token);
  });
}

// One look at the machine, taken before the command acts. The action picks its window from it and
// the success answer shows the same windows, while the host's liveness is asked again after the
// action.
struct Surroundings {
  std::filesystem::path host_program;
  GameProgram game;
  std::vector<GameWindow> windows;
  bool running = false;
};

Result<std::filesystem::path> stream_host_program(const Host& host) {
  if (host.launcher_folder.empty())
    return fail(streaming::stream_error(kNoLauncherFolder, StreamFailure::Configuration));
  auto joined = core::safe_join(host.launcher_folder, host.config.streamHostExecutable);
  if (!joined) return fail(streaming::with_stream_failure(std::move(joined).error(), StreamFailure::Configuration));
  return *joined;
}

// The settings and the running games are copied in one visit to the state, so they match each
// other; the paths and the process search are worked out after it.
Result<Surroundings> look_around(const Host& host) {
  Surroundings out;
  out.host_program = TARNELL_TRY(stream_host_program(host));
  std::string game_folder;
  std::map<std::string, std::uint32_t> running_games;
  host.state->with([&](LauncherState& s) {
    game_folder = s.settings.gameFolder;
    running_games = s.running_games;
    out.running = s.running;
  });
  if (!game_folder.empty()) {
    const auto program = std::filesystem::path(game_folder) / host.config.gameExecutable;
    // Under the Windows runtime the Windows program itself runs, in the runtime's loader.
    if (!host.config.wineExecutable.empty()) {
      out.game.program = program;
      auto loader = core::safe_join(host.launcher_folder, host.config.wineExecutable);
      if (!loader) return fail(streaming::with_stream_failure(std::move(loader).error(), StreamFailure::Configuration));
      out.game.wine_loader = *loader;
    } else {
      out.game.program = resolve_game_binary_path(program);
    }
  }
  auto tokens = host.services->stream_tokens.get();
  out.windows = find_game_processes(out.game, running_games, tokens);
  // Wipes this copy of the map only; the session's map keeps its tokens, and start_host reads the
  // chosen one from the window.
  for (auto& [pid, token] : tokens) wipe_secret(token);
  return out;
}

// Takes `stream_host_lock` itself, so it must not be called with that lock held; start_host, which
// holds it, calls the `_locked` form.
Task<HostLiveness> current_liveness(const Host& host) {
  auto guard = co_await host.services->stream_host_lock.lock();
  co_return stream_host_liveness_locked(host);
}

bool is_program(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

// The selected game account, when it is one of the master account's own.
Result<std::string> own_game_account(const Host& host) {
  return host.state->with([](LauncherState& s) -> Result<std::string> {
    const std::string& login = s.settings.gameAccount;
    const bool listed = std::find(s.game_accounts.begin(), s.game_accounts.end(), login) != s.game_accounts.end();
    const bool delegated = s.delegated_accounts.is_object() && s.delegated_accounts.contains(login);
    // A login that is both listed and delegated is refused. A `delegated_accounts` that is not an
    // object counts as no delegations.
    if (login.empty() || !listed || delegated) return refuse(LauncherErrorCode::GameAccountRequired);
    return login;
  });
}

// Gets a permit for the selected game account through the master account, then registers the
// stream host with it. The session, account and address are checked first, so no permit is asked
// for when one is missing.
Task<Status> register_host(const Host& host, StreamServiceState& state, const CancellationToken& cancel) {
  auto session = current_session(*host.services);
  if (!session) co_return fail(std::move(session).error());
  ScopedWipe wipe_session{*session};
  auto login = own_game_account(host);
  if (!login) co_return fail(std::move(login).error());
  auto site = require_account_site(host);
  if (!site) co_return fail(std::move(site).error());
  auto client = core::make_account_api_client(host.config.accountUrl);
  if (!client) co_return fail(std::move(client).error());
  auto shared_client = std::make_shared<core::AccountApi>(std::move(*client));
  auto session_copy = std::make_shared<std::string>(*session);
  // The lambda is a coroutine and its captures live in `call`, so `call` has to outlast the
  // awaited request. `bearer` is only a view into the shared session copy, which is why that copy
  // is wiped after the await and not before.
  streaming::MasterAccountCall call = [shared_client, session_copy](
                                          std::string_view action, core::Form form,
                                          const CancellationToken& token) -> Task<Result<json::Value>> {
    // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
    const std::optional<core::Form> fields(std::move(form));
    const std::string_view bearer(*session_copy);
    co_return co_await account::call_master_account(*shared_client, token, action, bearer, fields);
  };
  auto permit = co_await streaming::request_stream_permit(call, cancel, host.config.routingServer, *login);
  wipe_secret(*session_copy);
  if (!permit) co_return fail(std::move(permit).error());
  // A sign-out or another sign-in meanwhile: the permit belongs to a session that has ended.
  auto again = current_session(*host.services);
  // Both a missing session and a different one count as changed, and the permit is then dropped
  // before it is used.
  const bool same = again && *again == *session;
  if (again) wipe_secret(*again);
  if (!same) co_return refuse(LauncherErrorCode::LoginRequired);
  co_return co_await streaming::register_stream_host(state.context, cancel, permit->view());
}

Task<Status> start_host(const Host& host, const StreamServiceState& state, const Surroundings& around,
                        std::uint32_t pid) {
  auto guard = co_await host.services->stream_host_lock.lock();
  // A running host is success as it stands: choosing another `pid` does not move it to that window
  // until it is stopped.
  if (stream_host_liveness_locked(host).running) co_return Status{};
  const GameWindow* chosen = nullptr;
  // A chosen `pid` has no fallback: when its window is not in the list, the game counts as not
  // running. Without a choice the first window with a token wins, so of windows 10 (no token) and
  // 20 (token) it takes 20.
  if (pid != 0) {
    for (const auto& w : around.windows)
      if (w.pid == pid) chosen = &w;
  } else {
    for (const auto& w : around.windows)
      if (!chosen && w.stream_token) chosen = &w;
    // With no token anywhere the first window is taken, so the outcome is left to the token check
    // below and is not kGameNotRunning.
    if (!chosen && !around.windows.empty()) chosen = &around.windows.front();
  }
  if (!chosen) co_return fail(std::string(streaming::kGameNotRunning));
  auto token = streaming::require_game_stream_token(chosen->stream_token);
  if (!token) co_return fail(std::move(token).error());
  ScopedWipe wipe_token{*token};
  // The host checks the game's process image: under the Windows runtime that is the loader, and
  // the host reaches the Windows program's pipe through its relay.
  if (around.game.wine_loader.empty())
    co_return start_stream_host(host, state, around.game.program, chosen->pid, *token, around.host_program);
  co_return start_stream_host(host, state, around.game.wine_loader, chosen->pid, *token, around.host_program,
                              around.game.program);
}

// Does the command's own work and leaves the refresh to the caller. `streamRefresh`, like a name
// not listed, does nothing here and succeeds, so the caller's refresh is its whole effect.
Task<Status> run_action(const Host& host, StreamServiceState& state, const std::string& command,
                        const std::string& device, const Surroundings& around, const nlohmann::json& message,
                        const CancellationToken& cancel) {
  using streaming::Decision;
  if (command == "streamPair") {
    if (!state.context.credential) {
      auto registered = co_await register_host(host, state, cancel);
      if (!registered) co_return registered;
    }
    co_return co_await streaming::create_pairing_invitation(state.context, cancel);
  }
  if (command == "streamApprove" || command == "streamRevoke") {
    // start_stream_host hands over the configuration once, at the start, so a running host would
    // keep the one from before the decision. If the stop fails, the decision is not sent. Nothing
    // here starts the host again; that takes a `streamEnable`.
    auto stopped = co_await stop_stream_host(clone_host(host));
    if (!stopped) co_return stopped;
    co_return co_await streaming::decide_stream_device(
        state.context, cancel, device, command == "streamApprove" ? Decision::Approve : Decision::Revoke);
  }
  if (command == "streamReject")
    co_return co_await streaming::decide_stream_device(state.context, cancel, device, Decision::Reject);
  if (command == "streamEnable") co_return co_await start_host(host, state, around, chosen_pid(message));
  if (command == "streamDisable") co_return co_await stop_stream_host(clone_host(host));
  co_return Status{};
}

Task<Status> execute_stream_command(platform::App app, Host host, nlohmann::json message, StreamPageSend send) {
  if (host.config.streamUrl.empty()) {
    send(app, "streamState", stream_state_not_configured());
    co_return Status{};
  }
  merge_stored_tokens(host);
  // Held to the end, network calls included, so commands run one at a time and `state` stays put.
  // `stream_host_lock` is taken inside it; keep that order.
  auto service_guard = co_await host.services->stream_service_lock.lock();
  if (!host.services->stream_service) {
    auto loaded = streaming::load_stream_context(host.config.streamUrl, host.data_folder);
    // A failed load leaves the slot empty, so the next command loads again.
    if (!loaded) co_return fail(std::move(loaded).error());
    host.services->stream_service = std::make_shared<StreamServiceState>(StreamServiceState{std::move(*loaded)});
  }
  StreamServiceState& state = *host.services->stream_service;
  std::string command = core::text_member(message, "command");
  // Without a text `command` the message is a refresh. An empty text stays empty, matches nothing
  // in run_action and so ends as a plain refresh too.
  if (command.empty() && !(message.is_object() && message.contains("command") && message["command"].is_string()))
    command = "streamRefresh";
  const std::string device = core::text_member(message, "device");
  auto around = look_around(host);
  if (!around) co_return fail(std::move(around).error());
  CancellationToken cancel;
  auto acted = co_await run_action(host, state, command, device, *around, message, cancel);
  if (!acted) co_return acted;
  // Runs after each successful action, so the page sees its result; if it fails, the command ends
  // as failed although the action was done.
  auto refreshed = co_await streaming::refresh_stream_state(state.context, cancel);
  if (!refreshed) co_return refreshed;
  const HostLiveness liveness = co_await current_liveness(host);
  send(app, "streamState",
       stream_state_success(state, around->windows, liveness, is_program(around->host_program), around->running));
  co_return Status{};
}

// The windows and the host's liveness as they are now, for the failure form; where the
// surroundings cannot be looked at (a configuration fault), no windows and no host program.
Task<StreamViewFacts> view_facts(const Host& host) {
  StreamViewFacts facts;
  if (auto around = look_around(host)) {
    facts.host_program_exists = is_program(around->host_program);
    facts.windows = std::move(around->windows);
    facts.launcher_running = around->running;
  } else {
    facts.launcher_running = host.state->with([](LauncherState& s) { return s.running; });
  }
  // Needs only the services and the data folder, so a running host is still shown when the paths
  // are misconfigured.
  facts.host = co_await current_liveness(host);
  co_return facts;
}

}  // namespace

Task<Status> run_stream_command(platform::App app, Host host, nlohmann::json message, StreamPageSend send) {
  Status result = co_await execute_stream_command(app, clone_host(host), std::move(message), send);
  if (result) co_return result;
  const StreamViewFacts facts = co_await view_facts(host);
  {
    // The lock can be taken again because execute_stream_command gave it back on its return. The
    // state pointer is null when the context never loaded, and the lock keeps other commands from
    // changing the state while the form is made.
    auto guard = co_await host.services->stream_service_lock.lock();
    send(app, "streamState",
         stream_state_failure(result.error(), host.config.streamUrl, host.services->stream_service.get(), facts));
  }
  co_return result;
}

Task<Status> run_stream_command(const platform::App& app, const Host& host, nlohmann::json message) {
  // The outlet is fetched once, now, and held by the callback, which ignores the `app` it is
  // given.
  StreamPageSend send = [desk = page_outlet(app, host)](const platform::App&, std::string_view type,
                                                        nlohmann::json data) { desk->send(type, std::move(data)); };
  // Not a coroutine itself: the task owns copies of everything it needs.
  return run_stream_command(app, clone_host(host), std::move(message), std::move(send));
}

}  // namespace tarnell::session
