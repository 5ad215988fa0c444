// The three forms of `streamState` and the error kinds the stream page knows.

#include "session/live_stream_state.hpp"

#include "core/net.hpp"
#include "session/live_errors.hpp"
#include "streaming/stream_errors.hpp"
#include "support/unicode.hpp"

namespace tarnell::session {
namespace {

nlohmann::json member_or_null(const nlohmann::json& object, std::string_view name) {
  if (!object.is_object()) return nullptr;
  const auto it = object.find(name);
  return it == object.end() ? nlohmann::json(nullptr) : *it;
}

nlohmann::json window_object(const GameWindow& w) {
  return {{"pid", w.pid},
          {"parentPid", w.parent_pid},
          {"account", to_valid_utf8(w.account)},
          {"title", to_valid_utf8(w.title)},
          {"ready", w.stream_token.has_value()}};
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
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : windows) list.push_back(window_object(w));
  return {{"configured", true},
          {"serviceUrl", context.service.href()},
          {"busy", false},
          {"error", nullptr},
          {"invitation", context.invitationView.is_object() ? context.invitationView : nlohmann::json(nullptr)},
          // The coordinator's own name of the waiting phones' list.
          {"pending", member_or_null(context.hostState, "pendingdevices")},
          {"devices", member_or_null(context.hostState, "devices")},
          {"runtime", context.runtime},
          {"windows", std::move(list)},
          {"activePid", host.running ? host.active_pid : 0},
          {"mediaAvailable", host_program_exists},
          {"gameRunning", !windows.empty() || launcher_running},
          {"mediaReady", host.running}};
}

nlohmann::json stream_state_failure(const Error& error, std::string_view stream_url, const StreamServiceState* state) {
  const nlohmann::json lists = state ? state->context.hostState : streaming::initial_host_state();
  return {{"configured", !stream_url.empty()},
          {"serviceUrl", to_valid_utf8(stream_url)},
          {"busy", false},
          {"error", stream_error_kind(error)},
          {"pending", member_or_null(lists, "pendingdevices")},
          {"devices", member_or_null(lists, "devices")},
          {"runtime", state ? state->context.runtime : streaming::initial_runtime()},
          {"windows", nlohmann::json::array()}};
}

std::string stream_error_kind(const Error& error) {
  if (auto code = launcher_error_code(error)) {
    if (*code == LauncherErrorCode::LoginRequired || *code == LauncherErrorCode::GameAccountRequired ||
        *code == LauncherErrorCode::SessionExpired)
      return "account_required";
  }
  // The master-account site ended the session while asking for the registration permit.
  if (auto api = core::ApiError::from_error(error); api && api->status == 401) return "account_required";
  // The coordinator refused this PC's credential.
  if (auto status = streaming::CoordinatorStatus::from_error(error); status && (status->status == 401 || status->status == 403))
    return "identity";
  if (auto kind = streaming::stream_failure_of(error)) return std::string(streaming::stream_failure_name(*kind));
  return "network";
}

}  // namespace tarnell::session
