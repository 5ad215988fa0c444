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

void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

void string_member(std::string& out, std::string_view name, std::string_view value, bool first = false) {
  if (!first) out += ',';
  key(out, name);
  json::append_string(out, value);
}

void number_member(std::string& out, std::string_view name, std::optional<std::uint64_t> value) {
  out += ',';
  key(out, name);
  out += value ? std::to_string(*value) : "null";
}

void write_context_object(std::string& out, const Context& c) {
  out += '{';
  string_member(out, "correlation", c.correlation, true);
  string_member(out, "launcher", c.launcher);
  string_member(out, "client", c.client);
  string_member(out, "protection", c.protection);
  string_member(out, "os", c.os);
  string_member(out, "arch", c.arch);
  string_member(out, "language", c.language);
  number_member(out, "accountId", c.accountId);
  out += '}';
}

// Nanoseconds since 1970 of the entry's last write; 0 when it cannot be read.
std::int64_t last_write_nanoseconds(const fs::path& path) {
  std::error_code ec;
  auto written = fs::last_write_time(path, ec);
  if (ec) return 0;
  auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
}

}  // namespace

fs::path report_folder_path(const fs::path& data_folder, std::string_view channel) {
  return data_folder / std::string(core::kReportFolderName) / std::string(channel);
}

bool is_report_file_name(std::string_view name) {
  return name.size() == kReportFileNameLength && name.ends_with(kReportSuffix) &&
         is_lower_hex(name.substr(0, kReportFileNameLength - kReportSuffix.size()), 32);
}

std::string report_file_name(std::string_view id) { return std::string(id) + std::string(kReportSuffix); }

void write_event_json(std::string& out, const Event& e) {
  out += '{';
  string_member(out, "id", e.id, true);
  string_member(out, "correlation", e.correlation);
  number_member(out, "time", e.time);
  string_member(out, "source", e.source);
  string_member(out, "stage", e.stage);
  string_member(out, "code", e.code);
  string_member(out, "message", e.message);
  string_member(out, "details", e.details);
  string_member(out, "launcher", e.launcher);
  string_member(out, "client", e.client);
  string_member(out, "protection", e.protection);
  string_member(out, "os", e.os);
  string_member(out, "arch", e.arch);
  string_member(out, "language", e.language);
  out += '}';
}

void write_context_json(std::string& out, const Context& context) {
  key(out, "context");
  write_context_object(out, context);
}

std::string pending_report_json(const Pending& p) {
  std::string out = "{";
  key(out, "event");
  write_event_json(out, p.event);
  number_member(out, "owner", p.owner);
  out += ',';
  key(out, "requested");
  out += p.requested ? "true" : "false";
  out += '}';
  return out;
}

Result<Event> parse_event_json(std::string_view text) { return json::parse<Event>(text); }
Result<Context> parse_context_json(std::string_view text) { return json::parse<Context>(text); }
Result<Pending> parse_pending_report(std::string_view bytes) { return json::parse<Pending>(bytes); }

Result<std::vector<fs::path>> list_pending_reports(const fs::path& folder) {
  auto handle = TARNELL_TRY(core::open_tree_root(folder));
  auto entries = TARNELL_TRY(platform::list_folder(handle));
  struct Listed {
    fs::path path;
    std::int64_t written;
  };
  std::vector<Listed> listed;
  for (const auto& entry : entries) {
    std::string name = to_valid_utf8(entry.name);
    if (!is_report_file_name(name)) continue;
    auto path = core::safe_join(folder, name);
    if (!path) continue;  // a link, or a name the path rules refuse
    listed.push_back({*path, last_write_nanoseconds(*path)});
  }
  std::stable_sort(listed.begin(), listed.end(),
                   [](const Listed& a, const Listed& b) { return a.written < b.written; });
  std::vector<fs::path> paths;
  paths.reserve(listed.size());
  for (auto& l : listed) paths.push_back(std::move(l.path));
  return paths;
}

Status store_pending_report(const fs::path& folder, std::string_view file_name, const Pending& pending) {
  return core::write_file_atomically(folder, file_name, pending_report_json(pending));
}

}  // namespace tarnell::diagnostics
