#include "diagnostics/diagnostics.hpp"

#include <system_error>

#include "core/paths.hpp"

namespace tarnell::diagnostics {

Result<ReportClient> new_report_client(const std::filesystem::path& report_folder, std::string receiver_address,
                                       bool use_session) {
  TARNELL_TRY(core::require_absolute_folder(report_folder));
  std::error_code ec;
  std::filesystem::create_directories(report_folder, ec);
  if (ec) return fail(Error::wrap("Не удалось создать папку отчётов", Error::from_os(ec.value())));
  auto http = core::build_http_client();
  if (!http) return fail(std::move(http).error());
  ReportClient client;
  client.report_folder = report_folder;
  client.receiver_address = std::move(receiver_address);
  client.http = std::move(*http);
  client.use_session = use_session;
  return client;
}

}  // namespace tarnell::diagnostics
