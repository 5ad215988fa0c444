// The three forms of `streamState` and the error kinds the stream page knows.

#include "session/live_stream_state.hpp"

#include "core/messages.hpp"
#include "core/net.hpp"
#include "session/context.hpp"
#include "streaming/stream_errors.hpp"
#include "support/unicode.hpp"

namespace tarnell::session {
namespace {

// Builds the page's stream message from facts the caller has already gathered and reduces errors
// to a few kind strings. The success and failure forms each fill in the coordinator's side, then
// share one helper for the windows and the host. The code takes no lock, so the caller must keep
// the passed state steady during the call. Window, host and URL text goes through to_valid_utf8
// because the JSON library by default throws on invalid UTF-8 when the message is written out. A
// window's stream token never enters the message, only whether it is known.
nlohmann::json window_object(const GameWindow& w) {
  return {{"pid", w.pid},
          {"parentPid", w.parent_pid},
          {"account", to_valid_utf8(w.account)},
          {"title", to_valid_utf8(w.title)},
          {"ready", w.stream_token.has_value()}};
}

// Gives an object or null and nothing else: a null state and a view that is not an object both end
// as null.
nlohmann::json invitation_of(const StreamServiceState* state) {
  return state && state->context.invitationView.is_object() ? state->context.invitationView : nlohmann::json(nullptr);
}

// The members of both forms that come from the host and the game.
void add_view_facts(nlohmann::json& out, const std::vector<GameWindow>& windows, const HostLiveness& host,
                    bool host_program_exists, bool launcher_running) {
  // Starts as an array so that no windows gives [] and not null.
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : windows) list.push_back(window_object(w));
  out["windows"] = std::move(list);
  out["activePid"] = host.running ? host.active_pid : 0;
  out["mediaAvailable"] = host_program_exists;
  // The flag covers a started game that shows no window yet, the window list a game the flag does
  // not know of.
  out["gameRunning"] = !windows.empty() || launcher_running;
  out["mediaReady"] = host.running;
  // An empty failure text stays "" and does not become null, so a host that failed without a word
  // still differs from one that did not fail.
  out["hostError"] = host.failure ? nlohmann::json(to_valid_utf8(*host.failure)) : nlohmann::json(nullptr);
}

}  // namespace

nlohmann::json stream_state_not_configured() {
  return {{"configured", false},
          {"pending", nlohmann::json::array()},
          {"devices", nlohmann::json::array()},
          {"windows", nlohmann::json::array()}};
}

nlohmann::json stream_state_success(const StreamServiceState& state, const std::vector<GameWindow>& windows,
                                    const HostLiveness& host, bool host_program_exists, bool launcher_running) {
  const auto& context = state.context;
  nlohmann::json out = {{"configured", true},
                        {"serviceUrl", context.service.href()},
                        {"busy", false},
                        {"error", nullptr},
                        {"invitation", invitation_of(&state)},
                        // The coordinator's own name of the waiting phones' list.
                        {"pending", core::any_member(context.hostState, "pendingdevices")},
                        {"devices", core::any_member(context.hostState, "devices")},
                        {"runtime", context.runtime}};
  add_view_facts(out, windows, host, host_program_exists, launcher_running);
  return out;
}

nlohmann::json stream_state_failure(const Error& error, std::string_view stream_url, const StreamServiceState* state,
                                    const StreamViewFacts& facts) {
  // The initial host state stands in when nothing was loaded, so the lookups below need no null
  // check.
  const nlohmann::json lists = state ? state->context.hostState : streaming::initial_host_state();
  nlohmann::json out = {{"configured", !stream_url.empty()},
                        {"serviceUrl", to_valid_utf8(stream_url)},
                        {"busy", false},
                        {"error", stream_error_kind(error)},
                        {"invitation", invitation_of(state)},
                        {"pending", core::any_member(lists, "pendingdevices")},
                        {"devices", core::any_member(lists, "devices")},
                        {"runtime", state ? state->context.runtime : streaming::initial_runtime()}};
  add_view_facts(out, facts.windows, facts.host, facts.host_program_exists, facts.launcher_running);
  return out;
}

// The first matching check decides. A launcher code outside the three account codes does not end
// the search but falls through to the later checks.
std::string stream_error_kind(const Error& error) {
  if (auto code = launcher_error_code(error)) {
    if (*code == LauncherErrorCode::LoginRequired || *code == LauncherErrorCode::GameAccountRequired ||
        *code == LauncherErrorCode::SessionExpired)
      return "account_required";
  }
  // The master-account site ended the session while asking for the registration permit.
  if (auto api = core::ApiError::from_error(error); api && api->status == 401) return "account_required";
  // The coordinator refused this PC's credential.
  if (auto status = streaming::CoordinatorStatus::from_error(error);
      status && (status->status == 401 || status->status == 403))
    return "identity";
  // Coordinator statuses other than 401 and 403 get this far: a 500 that carries no stream failure
  // ends as "network".
  if (auto kind = streaming::stream_failure_of(error)) return std::string(streaming::stream_failure_name(*kind));
  return "network";
}

}  // namespace tarnell::session
