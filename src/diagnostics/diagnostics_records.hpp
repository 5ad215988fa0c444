#pragma once
// The stored forms of error reports: the report, the report file and the report context, their
// compact JSON, the report folder and the listing of the report files in it.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.hpp"
#include "support/json.hpp"

namespace tarnell::diagnostics {

// What produced a report and for whom; all reports of one launcher context share `correlation`.
struct Context {
  std::string correlation;  // 32 lowercase hex
  std::string launcher;     // the launcher's version
  std::string client;       // the installed client's version, empty when none is known
  std::string protection;   // always empty here
  std::string os;
  std::string arch;
  std::string language;                    // interface language of the settings
  std::optional<std::uint64_t> accountId;  // the signed-in master account
};

// One error report, also the body of its upload.
struct Event {
  std::string id;           // 32 lowercase hex
  std::string correlation;  // of the recording's context
  std::uint64_t time = 0;   // Unix seconds
  std::string source;       // "launcher", "client" or "zep"
  std::string stage;
  std::string code;
  std::string message;
  std::string details;
  std::string launcher;
  std::string client;
  std::string protection;
  std::string os;
  std::string arch;
  std::string language;
};

// The content of one report file.
struct Pending {
  Event event;
  std::optional<std::uint64_t> owner;  // accountId of the context at recording time
  bool requested = false;              // sending it was asked for explicitly
};

// "<id>.json": 37 characters.
inline constexpr std::size_t kReportFileNameLength = 37;

// data folder / "diagnostics" / channel ("live" or "pts"): the reports of the two channels never mix.
std::filesystem::path report_folder_path(const std::filesystem::path& data_folder, std::string_view channel);

// A report file's name: 32 of 0-9 and a-f followed by ".json".
bool is_report_file_name(std::string_view name);
std::string report_file_name(std::string_view id);

// Compact JSON, members in their fixed order, no white space.
void write_event_json(std::string& out, const Event& event);
std::string pending_report_json(const Pending& pending);

// Members in any order, unknown ones skipped, a member twice refused, only white space after the
// object; errors are the JSON reader's.
Result<Event> parse_event_json(std::string_view text);
Result<Context> parse_context_json(std::string_view text);
Result<Pending> parse_pending_report(std::string_view bytes);

// The report files of the folder, oldest last write first (equal times keep the folder's order,
// a time that cannot be read counts as 1970). Other names, and names that do not join safely
// under the folder (a link), are left out; a folder or entry error ends the listing. No report
// file is opened.
Result<std::vector<std::filesystem::path>> list_pending_reports(const std::filesystem::path& folder);

// Writes the report file `file_name` in `folder` whole, through a temporary sibling and a rename.
Status store_pending_report(const std::filesystem::path& folder, std::string_view file_name, const Pending& pending);

}  // namespace tarnell::diagnostics

// The three records read as JSON objects only (never in the array form), so that other records
// (the crash watcher's) can hold a Context member.
namespace tarnell::json {

template <>
struct Record<diagnostics::Context> {
  using T = diagnostics::Context;
  static constexpr std::string_view name = "Context";
  // clang-format off
  static constexpr auto members = std::tuple{
      required("correlation", &T::correlation), required("launcher", &T::launcher),
      required("client", &T::client),           required("protection", &T::protection),
      required("os", &T::os),                   required("arch", &T::arch),
      required("language", &T::language),       member("accountId", &T::accountId)};
  // clang-format on
};

template <>
struct Record<diagnostics::Event> {
  using T = diagnostics::Event;
  static constexpr std::string_view name = "Event";
  // clang-format off
  static constexpr auto members = std::tuple{
      required("id", &T::id),           required("correlation", &T::correlation),
      required("time", &T::time),       required("source", &T::source),
      required("stage", &T::stage),     required("code", &T::code),
      required("message", &T::message), required("details", &T::details),
      required("launcher", &T::launcher), required("client", &T::client),
      required("protection", &T::protection), required("os", &T::os),
      required("arch", &T::arch),       required("language", &T::language)};
  // clang-format on
};

template <>
struct Record<diagnostics::Pending> {
  using T = diagnostics::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto members =
      std::tuple{required("event", &T::event), member("owner", &T::owner), member("requested", &T::requested)};
};

// An object, never an array.
template <class T>
struct ObjectRecordBind {
  static Status read(Reader& r, T& out) {
    if (r.peek() != Token::object) return fail(r.invalid_type("struct " + std::string(Record<T>::name)));
    return detail::RecordReader<T>::read_object(r, out);
  }
};
template <>
struct Bind<diagnostics::Context> : ObjectRecordBind<diagnostics::Context> {};
template <>
struct Bind<diagnostics::Event> : ObjectRecordBind<diagnostics::Event> {};
template <>
struct Bind<diagnostics::Pending> : ObjectRecordBind<diagnostics::Pending> {};

}  // namespace tarnell::json
