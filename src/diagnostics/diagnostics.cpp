#include "diagnostics/diagnostics.hpp"

#include "core/paths.hpp"

namespace tarnell::diagnostics {

Result<ReportClient> new_report_client(const std::filesystem::path& report_folder, std::string receiver_address,
                                       bool use_session) {
  TARNELL_TRY(core::require_absolute_folder(report_folder));
  // Made folder by folder beneath the one before, so that a link swapped in on the way is refused.
  TARNELL_TRY(core::create_folders(report_folder));
  auto http = core::build_http_client();
  if (!http) return fail(std::move(http).error());
  ReportClient client;
  client.report_folder = report_folder;
  client.receiver_address = std::move(receiver_address);
  client.http = std::move(*http);
  client.use_session = use_session;
  client.crash_watch.report_folder = report_folder;  // loaded by the caller (load_crash_watch_state)
  return client;
}

}  // namespace tarnell::diagnostics
