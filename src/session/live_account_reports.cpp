// The page's two error-report commands (a script error of the page recorded as a report, one
// stored report uploaded now because the player asked for it) and the periodic task's upload pass.

#include "diagnostics/diagnostic_watch.hpp"
#include "core/messages.hpp"
#include "diagnostics/diagnostics_upload.hpp"
#include "session/live_account.hpp"
#include "session/live_reports.hpp"
#include "session/live_site.hpp"
#include "session/context.hpp"

namespace tarnell::session {
namespace {

// Gathers the facts anew at each call, so a setting or session changed since the last one is seen.
diagnostics::UploadFacts upload_facts(const Host& host) {
  diagnostics::UploadFacts facts;
  host.state->with([&](LauncherState& s) {
    facts.auto_error_reports = s.settings.autoErrorReports;
    if (s.account_profile.is_object()) {
      // Only an unsigned integer is taken as the id; a missing, negative or text id leaves the
      // field at its default.
      auto id = s.account_profile.find("id");
      if (id != s.account_profile.end() && id->is_number_unsigned())
        facts.session.account_id = id->get<std::uint64_t>();
    }
  });
  facts.session.session_token = host.services->session_slot.get();
  facts.background = host.services->error_report_gate.current();
  return facts;
}

// The lock pointers lead into the shared services, which the host copies captured by the two
// callbacks keep alive.
diagnostics::UploadSources upload_sources(const Host& host) {
  diagnostics::UploadSources sources;
  sources.upload_lock = &host.services->report_upload_lock;
  sources.report_client_lock = &host.services->report_client_lock;
  sources.report_client = [host] { return error_report_target(host); };
  sources.facts = [host] { return upload_facts(host); };
  return sources;
}

}  // namespace

// The outcome of the recording is dropped, so the command succeeds even when no report could be
// written.
Task<Status> run_page_diagnostic(Host host, nlohmann::json message) {
  (void)co_await report_operation_failure(host, "javascript", core::text_member(message, "message"),
                                          core::text_member(message, "stack"));
  co_return Status{};
}

Task<Status> run_send_diagnostic(platform::App app, Host host, nlohmann::json message) {
  const std::string id = core::text_member(message, "id");
  auto uploaded = co_await diagnostics::upload_pending_reports(upload_sources(host), id);
  // True only if the call succeeded and also reported an upload. A failure thus reaches the page
  // as `sent: false` and not as a command error.
  const bool sent = uploaded && *uploaded;
  const PageDesk desk = page_outlet(app, host);
  desk->send("diagnosticSent", {{"id", id}, {"sent", sent}});
  co_return Status{};
}

// Passes no id, so the pass is not tied to one report. Unlike the page's command it returns the
// error to its caller.
Task<Status> upload_pending_reports(Host host) {
  auto uploaded = co_await diagnostics::upload_pending_reports(upload_sources(host), std::nullopt);
  if (!uploaded) co_return fail(std::move(uploaded).error());
  co_return Status{};
}

}  // namespace tarnell::session
