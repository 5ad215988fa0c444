#pragma once
// Error reports of the launcher and the game: the report sender, the recording of reports with
// de-duplication, and the redaction of free texts.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/net.hpp"
#include "diagnostics/diagnostic_watch_state.hpp"
#include "diagnostics/diagnostics_records.hpp"
#include "support/error.hpp"

namespace tarnell::diagnostics {

// The report sender: used only under its asynchronous lock.
struct ReportClient {
  std::filesystem::path report_folder;  // absolute, exists
  std::string receiver_address;         // as the caller gave it
  core::ApiClient http;
  bool use_session = false;  // the receiver is the master-account site
  // De-duplication key -> (time of the first recording, Unix seconds; report id).
  std::unordered_map<std::string, std::pair<std::uint64_t, std::string>> recent_reports;
  CrashWatchState crash_watch;
};

// Checks the folder (absolute, no "..", no links), creates it with its parents and builds the HTTP client.
Result<ReportClient> new_report_client(const std::filesystem::path& report_folder, std::string receiver_address,
                                       bool use_session);

// One error to record; every text is borrowed for the call.
struct ReportRequest {
  const Context& context;
  std::string_view source;  // "launcher", "client" or "zep"; stored as it is
  std::string_view stage;
  std::string_view code;
  std::string_view message;
  std::string_view details;
  bool requested = false;  // sending it was asked for (crash reports)
  // A crash request names its own report id and time (Unix seconds).
  struct Explicit {
    std::string_view id;
    std::uint64_t time = 0;
  };
  std::optional<Explicit> explicit_report;
};

// Reports merged into one per context and error for this long after the first recording, and at
// most this many new distinct ones in that window.
inline constexpr std::int64_t kReportMergeSeconds = 60;
inline constexpr std::size_t kMaxReportsPerWindow = 64;
// The report files kept in the folder, the new one included.
inline constexpr std::size_t kMaxReportFiles = 64;

// Records the error as a report file and returns its id: a new report, or the one already made
// for the same error of the same context in the last 60 seconds (then nothing is written, unless
// `requested` marks a stored report as requested). Nothing is returned when the error is not
// recorded: over 64 new reports in 60 seconds, or a repeat whose report has already been sent.
// Errors: "Некорректный контекст диагностики" (correlation not 32 lowercase hex), "Некорректный
// запрос отчёта" (an explicit id that is not, or a time outside one week back to five minutes
// ahead), "Другой владелец отчёта" (the explicit id is stored for another context or source),
// and the errors of the guarded read, parse, listing, removal and write as they are. The caller
// holds the report client's lock for the whole call.
Result<std::optional<std::string>> record_diagnostic_report(ReportClient& client, const ReportRequest& request);
// The same at `now` (Unix seconds).
Result<std::optional<std::string>> record_diagnostic_report(ReportClient& client, const ReportRequest& request,
                                                            std::uint64_t now);

// The first 32,768 characters of `text`, with everything that looks like a secret, an address
// or a personal path replaced by "[redacted]", cut to at most `cap` bytes on a character
// boundary. Malformed UTF-8 is first replaced by U+FFFD.
std::string sanitize_report_text(std::string_view text, std::size_t cap);

// Compiles the redaction patterns once per process (thread-safe); later calls are free.
void init_redaction_patterns();

}  // namespace tarnell::diagnostics
