#pragma once
// The upload of stored error reports to the diagnostics receiver: one pass at a time, at most
// four reports each, and the receiver's demand to wait kept in retry.json of the report folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/net.hpp"
#include "diagnostics/diagnostics.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::diagnostics {

inline constexpr std::string_view kRetryFile = "retry.json";

// What a pass copies of the report client, so that recording goes on while it sends.
struct ReportTarget {
  std::filesystem::path report_folder;
  std::string receiver_address;
  core::ApiClient http;
  bool use_session = false;
};
ReportTarget report_target(const ReportClient& client);

// The signed-in player as the pass copied it from the running state.
struct SessionFacts {
  std::optional<std::uint64_t> account_id;   // the master account's id, when a non-negative integer
  std::optional<std::string> session_token;  // the master-session token (wiped by the pass)
};

// What the running state lends a pass. The report client and the master session live above this
// folder, so the caller hands them in: `report_client` is called under `report_client_lock` and
// gives the existing client or makes it (none when error reports are unavailable); `facts` copies
// the setting, the account and the session under their own locks.
struct UploadFacts {
  bool auto_error_reports = false;
  SessionFacts session;
  CancellationToken background;  // an automatic pass runs on a child of it
};
struct UploadSources {
  AsyncMutex* upload_lock = nullptr;
  AsyncMutex* report_client_lock = nullptr;
  std::function<Result<ReportClient*>()> report_client;
  std::function<UploadFacts()> facts;
};

// One pass: returns whether the receiver accepted at least one report. Returns false at once
// when another pass runs. It scans the crash watch first (its error dropped), then walks the 64
// oldest report files: unreadable ones stay, invalid, misnamed, future (over 300 s) or week-old
// ones are deleted; selected ones (the named report; otherwise all with automatic reports on,
// else only requested ones) are sent one at a time until 4 were sent, 8 s have passed, the retry
// gate closes or one is not accepted. Errors: the report client's, "Неверный ID отчёта", the
// listing's, a failed deletion, and those of `send_report` and the retry gate.
Task<Result<bool>> upload_pending_reports(UploadSources sources, std::optional<std::string> report_id);

// Whether sending to the target's receiver must wait: retry.json names this receiver, and now
// lies before its `until`, at most a day ahead. A file that is absent, unreadable or malformed
// leaves the gate open.
Result<bool> retry_gate_active(const ReportTarget& target);
Result<bool> retry_gate_active(const ReportTarget& target, std::uint64_t now);

// Sends one report and returns whether the receiver accepted it (its file then deleted). 401
// with the session is sent again at once without it; 429 and 503 write retry.json; 400 and 413
// delete the file. Errors: "Неверная сессия диагностики", "Отправка отменена" (the token fired),
// the transport's, "Большой ответ диагностики" (an answer over 1,024 bytes), the file errors.
Task<Result<bool>> send_report(const ReportTarget& target, const Pending& report, const SessionFacts& session,
                               const CancellationToken& cancel);

// The wait, in seconds, that a Retry-After value asks for (see the retry gate): digits, or an
// RFC 2822 date counted from `now`; 60 for anything else, at most 86,400.
std::uint64_t retry_after_seconds(std::optional<std::string_view> value, std::int64_t now);

}  // namespace tarnell::diagnostics
