#include "session/services_api.hpp"

namespace tarnell::session {

Error feature_unavailable_error() {
  return Error(std::string(kFeatureUnavailableText), std::string(kFeatureUnavailableCode));
}

void ErrorReportGate::replace(bool enabled) const {
  std::lock_guard lock(mutex_);
  token_.cancel();
  token_ = CancellationToken();
  if (!enabled) token_.cancel();
}

CancellationToken ErrorReportGate::current() const {
  std::lock_guard lock(mutex_);
  return token_;
}

ServicesApi& services_api() {
  static ServicesApi api;
  return api;
}

ServicesApi::ServicesApi() {
  auto step = [](const platform::App&, const session::Host&) -> Task<Status> {
    co_return fail(feature_unavailable_error());
  };
  auto command = [](const platform::App&, const session::Host&, nlohmann::json) -> Task<Status> {
    co_return fail(feature_unavailable_error());
  };
  start_auto_update = step;
  refresh_client_release = step;
  refresh_site_content = step;
  upload_pending_reports = step;
  run_launcher_update_step = step;
  run_stream_command = command;
  handle_live_command = [](const platform::App& app, const session::Host& host,
                            nlohmann::json message) -> Task<Status> {
    std::string name;
    if (auto it = message.find("command"); it != message.end() && it->is_string()) name = it->get<std::string>();
    auto found = services_api().live_commands.find(name);
    if (found == services_api().live_commands.end()) co_return fail(feature_unavailable_error());
    // Copied before the await: the table may gain entries while the command runs.
    ServicesApi::Command handler = found->second;
    co_return co_await handler(app, host, std::move(message));
  };
  handle_demo_command = command;
  run_ready_command = command;
  run_launcher_update_command = command;
  refresh_game_accounts = [](const platform::App&, const session::Host&, std::string,
                             std::string) -> Task<Status> { co_return fail(feature_unavailable_error()); };
  report_operation_failure = [](const session::Host&, std::string, std::string,
                                std::string) -> Task<std::optional<std::string>> { co_return std::nullopt; };
  begin_quit = [](const platform::App& app) { app.exit(0); };
  check_page_ready = [](const platform::App&, const session::Host&, nlohmann::json) -> Task<Result<bool>> {
    co_return true;
  };
  emit_preview_content = step;
  start_background_task = [](const platform::App&, const session::Host&) {};
  emit_launcher_update_status = [](const platform::App&, const session::Host&, bool) -> Status {
    return fail(feature_unavailable_error());
  };
  refresh_tray = [](const platform::App&, const session::Host&) {};
  refresh_tray_progress = [](const platform::App&, const session::Host&, const client::TransferProgress&) {};
}

}  // namespace tarnell::session
