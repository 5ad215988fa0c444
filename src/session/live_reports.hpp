#pragma once
// Error reports of failed operations: the report sender of the configured receiver (made once
// per run, on first need), the report context every report and launch registration carries,
// and the recording of one failure whose id goes to the page with the notice.

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/diagnostics.hpp"
#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

inline constexpr std::string_view kReportAddressWithQuery = "Адрес отчётов не должен содержать параметры";
inline constexpr std::string_view kNoReportReceiver = "Не настроен приёмник отчётов об ошибках";

// The sender in the runtime's slot, made when the slot is empty: the report folder
// "diagnostics/<channel>" of the data folder, the receiver `diagnosticsUrl` (HTTPS, no query) or
// else the account site's "diagnostics/ingest". Null when `testDiagnostics` is off. The caller
// holds `report_client_lock` for the call and as long as it uses the sender.
Result<diagnostics::ReportClient*> error_report_target(const Host& host);

// The context of this run's reports: the run correlation (made when there is none yet), the
// launcher and client versions, the interface language and the signed-in account's id when it is
// a whole number from 0 to 2^64 - 1.
diagnostics::Context build_report_context(const Host& host);

// Records one failure ("launcher", the stage, "NATIVE_ERROR") and then collects the game's
// pending crash and hook-log reports with the same sender. None when reports are off, for a
// cancellation text (holding "отменена"), and on any inner failure: it never fails.
Task<std::optional<std::string>> report_operation_failure(const Host& host, std::string stage, std::string message,
                                                          std::string details);

}  // namespace tarnell::session
