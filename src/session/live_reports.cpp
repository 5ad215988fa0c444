/*
 * Turns a failed operation into a recorded report whose id the page can show. A report passes two
 * early exits, takes the sender lock, finds or makes the one sender kept in the session services,
 * and is recorded with a context built from the launcher state. The sender is made from the
 * configured receiver on first need and then reused, so the lock has to cover both the lookup and
 * the use. A failed result on the way ends as no id instead of an error.
 */
#include "session/live_reports.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "core/net.hpp"
#include "core/version.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "platform/system_info.hpp"
#include "support/random.hpp"
#include "support/url.hpp"

namespace tarnell::session {
namespace {

// `account_site` is written only just before a successful return, so the caller sets it first.
// `diagnosticsUrl` goes first and is used even when standalone is on.
Result<std::string> receiver_address(const core::Config& config, bool& account_site) {
  if (!config.diagnosticsUrl.empty()) {
    auto url = TARNELL_TRY(core::require_https_url(config.diagnosticsUrl));
    if (url.query()) return fail(std::string(kReportAddressWithQuery));
    account_site = false;
    return url.href();
  }
  if (config.standalone || config.accountUrl.empty()) return fail(std::string(kNoReportReceiver));
  TARNELL_TRY(core::require_account_site_url(config.accountUrl));
  // Joined to the address as written (the check's form may end the path with "/"): a last path
  // segment without "/" is replaced, by the rules of relative references.
  auto written = TARNELL_TRY(Url::parse(config.accountUrl));
  // With the path "/app" this gives "/diagnostics/ingest"; with "/app/" it gives
  // "/app/diagnostics/ingest".
  auto joined = TARNELL_TRY(written.resolve("diagnostics/ingest"));
  account_site = true;
  return joined.href();
}

std::optional<std::uint64_t> account_id(const nlohmann::json& profile) {
  if (!profile.is_object()) return std::nullopt;
  auto id = profile.find("id");
  if (id == profile.end()) return std::nullopt;
  if (id->is_number_unsigned()) return id->get<std::uint64_t>();
  // A JSON value built from a signed integer stays signed even when positive, so 7 is taken here
  // too; -1, 7.0 and "7" give no id.
  if (id->is_number_integer()) {
    const std::int64_t value = id->get<std::int64_t>();
    if (value >= 0) return static_cast<std::uint64_t>(value);
  }
  return std::nullopt;
}

}  // namespace

Result<diagnostics::ReportClient*> error_report_target(const Host& host) {
  SessionServices& runtime = *host.services;
  if (!host.config.testDiagnostics) return nullptr;
  if (runtime.report_client) return &*runtime.report_client;
  const std::string channel = host.state->with([](LauncherState& s) { return s.channel; });
  const std::filesystem::path folder = host.data_folder / "diagnostics" / channel;
  bool account_site = false;
  std::string receiver = TARNELL_TRY(receiver_address(host.config, account_site));
  diagnostics::ReportClient client = TARNELL_TRY(diagnostics::new_report_client(folder, receiver, account_site));
  client.crash_watch = diagnostics::load_crash_watch_state(client.report_folder);
  // The slot is filled last: a bad address or a failed setup leaves it empty, and the next call
  // tries again. Once filled, it keeps the channel folder and receiver of that first call.
  runtime.report_client = std::move(client);
  return &*runtime.report_client;
}

diagnostics::Context build_report_context(const Host& host) {
  SessionServices& runtime = *host.services;
  // The state is visited inside the visit to the correlation, so code that needs both should nest
  // them in this order.
  return runtime.run_correlation.with([&](std::string& correlation) {
    if (correlation.empty()) correlation = random_hex_token();
    return host.state->with([&](LauncherState& s) {
      diagnostics::Context context;
      context.correlation = correlation;
      context.launcher = std::string(core::kLauncherVersion);
      context.client = s.client_version.value_or(std::string());
      context.protection = "";
      // The platform as `doctor` names it.
      context.os = std::string(platform::platform_name());
      context.arch = platform::machine_architecture();
      context.language = s.settings.language;
      context.accountId = account_id(s.account_profile);
      return context;
    });
  });
}

Task<std::optional<std::string>> report_operation_failure(const Host& host, std::string stage, std::string message,
                                                          std::string details) {
  if (!host.config.testDiagnostics) co_return std::nullopt;
  if (message.find("отменена") != std::string::npos) co_return std::nullopt;
  SessionServices& runtime = *host.services;
  auto guard = co_await runtime.report_client_lock.lock();
  auto target = error_report_target(host);
  if (!target || *target == nullptr) co_return std::nullopt;
  diagnostics::ReportClient& client = **target;
  const diagnostics::Context context = build_report_context(host);
  diagnostics::ReportRequest request{.context = context,
                                     .source = "launcher",
                                     .stage = stage,
                                     .code = "NATIVE_ERROR",
                                     .message = message,
                                     .details = details};
  // A failed record does not stop the collection below; its result is looked at only afterwards.
  auto recorded = diagnostics::record_diagnostic_report(client, request);
  (void)diagnostics::collect_crash_and_hook_reports(client);
  if (!recorded) co_return std::nullopt;
  co_return std::move(*recorded);
}

}  // namespace tarnell::session
