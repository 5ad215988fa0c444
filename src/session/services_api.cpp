/*
 * Holds one shared set of replaceable service functions and fills it with defaults. Until an entry
 * is replaced, most calls fail with the feature-unavailable error. The live handler is the
 * exception: it looks the message's command up in live_commands and runs the entry found, or
 * refuses the name.
 */
#include "session/services_api.hpp"

namespace tarnell::session {

Error feature_unavailable_error() {
  return Error(std::string(kFeatureUnavailableText), std::string(kFeatureUnavailableCode));
}

Error live_command_refusal(std::string_view name) {
  return Error("Функция «" + std::string(name) + "» ещё переносится в Native; демонстрационный ответ отключён");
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
  run_stream_command = command;
  // The table is read through services_api() at each call, so commands registered after
  // construction are found. A missing or non-text name is looked up as the empty name.
  handle_live_command = [](const platform::App& app, const session::Host& host,
                            nlohmann::json message) -> Task<Status> {
    std::string name;
    if (auto it = message.find("command"); it != message.end() && it->is_string()) name = it->get<std::string>();
    auto found = services_api().live_commands.find(name);
    if (found == services_api().live_commands.end()) co_return fail(live_command_refusal(name));
    // Copied before the await: the table may gain entries while the command runs.
    ServicesApi::Command handler = found->second;
    co_return co_await handler(app, host, std::move(message));
  };
  handle_demo_command = command;
  run_ready_command = command;
  refresh_game_accounts = [](const platform::App&, const session::Host&, std::string,
                             std::string) -> Task<Status> { co_return fail(feature_unavailable_error()); };
  // Unlike the other defaults this one does not fail: it yields no value, so a caller reporting a
  // failure gets no second error.
  report_operation_failure = [](const session::Host&, std::string, std::string,
                                std::string) -> Task<std::optional<std::string>> { co_return std::nullopt; };
}

}  // namespace tarnell::session
