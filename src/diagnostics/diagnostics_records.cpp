/*
 * Names, lists, parses and stores the report files, each holding one pending report as JSON. The
 * name is the link between the steps: report_file_name builds it from an id, and
 * list_pending_reports picks out only files whose name passes is_report_file_name. The list is
 * ordered by last write, which the pruning of old reports relies on to remove the oldest first. No
 * state is kept here, so each call sees the folder as it is at that moment.
 */
#include "diagnostics/diagnostics_records.hpp"

#include <algorithm>
#include <chrono>
#include <system_error>

#include "core/folders.hpp"
#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "platform/files.hpp"
#include "support/hex.hpp"
#include "support/json_writer.hpp"
#include "support/unicode.hpp"

namespace tarnell::diagnostics {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kReportSuffix = ".json";

// Nanoseconds since 1970 of the entry's last write; 0 when it cannot be read.
std::int64_t last_write_nanoseconds(const fs::path& path) {
  // With an error code the call does not throw when the file vanishes after the listing.
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return 0;
  // The file clock may count from another epoch, so the time is converted to the system clock,
  // which counts from 1970.
  auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

}  // namespace

fs::path report_folder_path(const fs::path& data_folder, std::string_view channel) {
  return data_folder / std::string(core::kReportFolderName) / std::string(channel);
}

// The length is tested first, so the cut before the suffix stays in range. Uppercase hex digits
// are refused.
bool is_report_file_name(std::string_view name) {
  return name.size() == kReportFileNameLength && name.ends_with(kReportSuffix) &&
         is_lower_hex(name.substr(0, kReportFileNameLength - kReportSuffix.size()), 32);
}

// The id is not checked: a file stored under anything but 32 lowercase hex digits would never be
// listed.
std::string report_file_name(std::string_view id) { return std::string(id) + std::string(kReportSuffix); }

void write_event_json(std::string& out, const Event& e) { json::write(out, e); }

std::string pending_report_json(const Pending& p) { return json::to_text(p); }

Result<Event> parse_event_json(std::string_view text) { return json::parse<Event>(text); }
Result<Context> parse_context_json(std::string_view text) { return json::parse<Context>(text); }
Result<Pending> parse_pending_report(std::string_view bytes) { return json::parse<Pending>(bytes); }

Result<std::vector<fs::path>> list_pending_reports(const fs::path& folder) {
  auto handle = TARNELL_TRY(core::open_tree_root(folder));
  auto entries = TARNELL_TRY(platform::list_folder(handle));
  // The write time is read once per file before sorting; reading it inside the comparison could
  // give changing answers and break the sort.
  struct Listed {
    fs::path path;
    std::int64_t written;
  };
  std::vector<Listed> listed;
  for (const auto& entry : entries) {
    // Malformed bytes in a name become U+FFFD, which is no hex digit, so such a name fails the
    // next test.
    std::string name = to_valid_utf8(entry.name);
    if (!is_report_file_name(name)) continue;
    auto path = core::safe_join(folder, name);
    if (!path) continue;  // a link, or a name the path rules refuse
    // A file whose time cannot be read gets 0 and so sorts as the oldest.
    listed.push_back({*path, last_write_nanoseconds(*path)});
  }
  // Files with equal times keep the order of the listing.
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.written < b.written; });
  std::vector<fs::path> paths;
  paths.reserve(listed.size());
  for (auto& l : listed) paths.push_back(std::move(l.path));
  return paths;
}

// Also used to rewrite a stored report under its own name, when a repeated error marks it as
// requested.
Status store_pending_report(const fs::path& folder, std::string_view file_name, const Pending& pending) {
  return core::write_file_atomically(folder, file_name, pending_report_json(pending));
}

}  // namespace tarnell::diagnostics
