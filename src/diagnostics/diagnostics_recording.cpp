// Recording of one error as a report file: checks, redaction and byte limits, the merge of a
// repeated error into the report made for it, the rate limit and the cap on stored files.

#include <chrono>

#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "diagnostics/diagnostics.hpp"
#include "diagnostics/diagnostics_clock.hpp"
#include "diagnostics/diagnostics_guard.hpp"
#include "platform/files.hpp"
#include "support/hex.hpp"
#include "support/random.hpp"

namespace tarnell::diagnostics {

namespace {

namespace fs = std::filesystem;

// A stored report file is read up to this size.
constexpr std::uint64_t kStoredReportCap = 32768;
// An explicit report may be dated up to a week back and five minutes ahead of the clock.
constexpr std::int64_t kOldestExplicitSeconds = 604800;
constexpr std::int64_t kFutureExplicitSeconds = 300;

// Byte limits of the stored members.
constexpr std::size_t kMessageCap = 2048;
constexpr std::size_t kStageCap = 64;
constexpr std::size_t kCodeCap = 128;
constexpr std::size_t kDetailsCap = 8192;
constexpr std::size_t kLauncherCap = 32;
constexpr std::size_t kClientCap = 64;
constexpr std::size_t kProtectionCap = 64;
constexpr std::size_t kOsCap = 128;
constexpr std::size_t kArchCap = 32;
constexpr std::size_t kLanguageCap = 16;

std::string dedup_key(const ReportRequest& r, std::string_view message) {
  std::string key;
  key.reserve(r.context.correlation.size() + r.source.size() + r.stage.size() + r.code.size() + message.size() + 4);
  key.append(r.context.correlation).append("|").append(r.source).append("|").append(r.stage).append("|");
  key.append(r.code).append("|").append(message);
  return key;
}

// An existing report takes the error: same context and source required; a request marks it.
Result<std::optional<std::string>> merge_into_existing(const ReportClient& client, const ReportRequest& r,
                                                       const fs::path& path, const std::string& id) {
  auto bytes = TARNELL_TRY(read_report_file(path, kStoredReportCap));
  auto stored = TARNELL_TRY(parse_pending_report(bytes));
  if (stored.event.correlation != r.context.correlation || stored.event.source != r.source)
    return fail("Другой владелец отчёта");
  if (r.requested && !stored.requested) {
    stored.requested = true;
    TARNELL_TRY(store_pending_report(client.report_folder, report_file_name(id), stored));
  }
  return std::optional<std::string>(id);
}

// Removes the oldest report files so that, with the new one, at most kMaxReportFiles remain.
// Files that fail the guarded open are not the launcher's to remove and stay.
Status prune_old_reports(const ReportClient& client) {
  auto listed = TARNELL_TRY(list_pending_reports(client.report_folder));
  if (listed.size() < kMaxReportFiles - 1) return {};
  const std::size_t excess = listed.size() - (kMaxReportFiles - 1);
  auto folder = TARNELL_TRY(core::open_tree_root(client.report_folder));
  for (std::size_t i = 0; i < excess; ++i) {
    if (!open_guarded_report_file(listed[i])) continue;
    auto removed = platform::remove_at(folder, listed[i].filename().native());
    // Gone already (sent meanwhile): what the removal was for.
    if (!removed && !removed.error().is_not_found()) return removed;
  }
  return {};
}

Event build_event(const ReportRequest& r, const std::string& id, std::uint64_t time, std::string message) {
  const Context& c = r.context;
  Event e;
  e.id = id;
  e.correlation = c.correlation;
  e.time = time;
  e.source = std::string(r.source);
  e.stage = sanitize_report_text(r.stage, kStageCap);
  e.code = sanitize_report_text(r.code, kCodeCap);
  e.message = std::move(message);
  e.details = sanitize_report_text(r.details, kDetailsCap);
  e.launcher = sanitize_report_text(c.launcher, kLauncherCap);
  e.client = sanitize_report_text(c.client, kClientCap);
  e.protection = sanitize_report_text(c.protection, kProtectionCap);
  e.os = sanitize_report_text(c.os, kOsCap);
  e.arch = sanitize_report_text(c.arch, kArchCap);
  e.language = sanitize_report_text(c.language, kLanguageCap);
  return e;
}

}  // namespace

Result<std::optional<std::string>> record_diagnostic_report(ReportClient& client, const ReportRequest& request) {
  return record_diagnostic_report(client, request, unix_seconds_now());
}

Result<std::optional<std::string>> record_diagnostic_report(ReportClient& client, const ReportRequest& r,
                                                            std::uint64_t now) {
  // The context, then the id and time of the report.
  if (!is_lower_hex(r.context.correlation, 32)) return fail("Некорректный контекст диагностики");
  std::string id = r.explicit_report ? std::string(r.explicit_report->id) : random_hex_token();
  const std::uint64_t time = r.explicit_report ? r.explicit_report->time : now;
  const auto signed_now = static_cast<std::int64_t>(now);
  const auto signed_time = static_cast<std::int64_t>(time);
  if (!is_lower_hex(id, 32) || signed_time < signed_now - kOldestExplicitSeconds ||
      signed_time > signed_now + kFutureExplicitSeconds)
    return fail("Некорректный запрос отчёта");

  // The redacted message keys the merge; entries older than the window go.
  std::string message = sanitize_report_text(r.message, kMessageCap);
  std::string key = dedup_key(r, message);
  std::erase_if(client.recent_reports, [&](const auto& entry) {
    return signed_now - static_cast<std::int64_t>(entry.second.first) >= kReportMergeSeconds;
  });
  const std::size_t live = client.recent_reports.size();

  // An explicit id, or the report already made for this error.
  std::optional<std::string> target;
  if (r.explicit_report) {
    target = id;
  } else if (auto found = client.recent_reports.find(key); found != client.recent_reports.end()) {
    target = found->second.second;
  }
  if (target) {
    auto path = TARNELL_TRY(core::safe_join(client.report_folder, report_file_name(*target)));
    auto entry = platform::stat_entry(path);
    if (entry && *entry) return merge_into_existing(client, r, path, *target);
    if (!r.explicit_report) return std::optional<std::string>();  // sent already
  }

  // A new report.
  if (live >= kMaxReportsPerWindow) return std::optional<std::string>();
  TARNELL_TRY(prune_old_reports(client));
  Pending pending;
  pending.event = build_event(r, id, time, std::move(message));
  pending.owner = r.context.accountId;
  pending.requested = r.requested;
  TARNELL_TRY(store_pending_report(client.report_folder, report_file_name(id), pending));
  client.recent_reports.insert_or_assign(std::move(key), std::make_pair(now, id));
  return std::optional<std::string>(std::move(id));
}

}  // namespace tarnell::diagnostics
