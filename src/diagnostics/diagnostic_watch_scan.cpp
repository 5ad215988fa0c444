// The crash watcher's scan: the game's crash requests of each remembered launch turned into
// game-crash reports, and the new complete lines of the hook log into one report of its errors.

#include <chrono>

#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "diagnostics/diagnostics_clock.hpp"
#include "diagnostics/diagnostics_guard.hpp"
#include "platform/files.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/unicode.hpp"

namespace tarnell::diagnostics {

namespace {

namespace fs = std::filesystem;

// Counts every entry the listing returns, so files with other names use it up too.
constexpr std::size_t kEntriesPerFolder = 64;
// One allowance for all launches of a scan together; a request that is refused or left in place
// does not use it.
constexpr std::size_t kRequestsPerScan = 16;
constexpr std::uint64_t kRequestCap = 2048;
// How far the request's time and the crash log's last write may lie before the registration of the
// launch.
constexpr std::int64_t kRequestBeforeLaunchSeconds = 120;
constexpr std::int64_t kClockLeadSeconds = 300;
// A week back, like the five minutes ahead above, is also the range record_diagnostic_report
// accepts for an explicit time. A wider range here would let requests through that fail there.
constexpr std::int64_t kOldestRequestSeconds = 604800;
// A longer crash log is not refused: its first 262144 bytes are used and the rest is ignored.
constexpr std::size_t kCrashLogCap = 262144;
constexpr std::uint64_t kHookWindow = 65536;
constexpr std::size_t kHookLinesPerReport = 8;

struct CrashRequest {
  std::uint32_t format = 0;
  std::string id;
  std::uint64_t time = 0;
  std::string error;
};

// Compiled on the first call and kept. The fixed shape makes each matching name 22 characters
// long, which is_crash_log_name relies on when it cuts out the numbers by position.
const TextPattern& crash_log_pattern() {
  static const TextPattern pattern(R"((?i)^L2_[0-9]{8}_[0-9]{6}\.txt$)");
  return pattern;
}

// The word boundaries on both sides keep longer words out: "error: 5" matches, "errors" and
// "error_code" do not.
const TextPattern& hook_error_pattern() {
  static const TextPattern pattern(
      R"((?i)\b(error|failed|failure|fatal|exception|denied|unavailable|cannot|can't|timed out|no authorized)\b)");
  return pattern;
}

}  // namespace
}  // namespace tarnell::diagnostics

namespace tarnell::json {
// Stands between the two halves of the diagnostics namespace because the specialization must be
// declared before take_crash_request parses a CrashRequest.
template <>
struct Record<diagnostics::CrashRequest> {
  using T = diagnostics::CrashRequest;
  static constexpr std::string_view name = "CrashRequest";
  static constexpr bool strict = true;
  static constexpr auto members = std::tuple{required("format", &T::format), required("id", &T::id),
                                             required("time", &T::time), required("error", &T::error)};
};
template <>
struct Bind<diagnostics::CrashRequest> : ObjectRecordBind<diagnostics::CrashRequest> {};
}  // namespace tarnell::json

namespace tarnell::diagnostics {

namespace {

// Checks nothing: the caller must know that the range lies inside `s` and holds digits only. For
// "L2_20240315_101500.txt", from 3 and count 4 give 2024.
int digits(std::string_view s, std::size_t from, std::size_t count) {
  int v = 0;
  for (std::size_t i = from; i < from + count; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, since it indexes the table; is_crash_log_name tests that before it
// calls this.
int month_length(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : kDays[month - 1];
}

// One request file of the game: the request checked against its launch, the crash log it names
// read and recorded as a requested report, then the request removed if it is still the one read.
// An error leaves it where it is. True when it counts.
Result<bool> take_crash_request(ReportClient& client, const Launch& launch, const fs::path& folder,
                                std::string_view name, std::uint64_t now) {
  auto path = TARNELL_TRY(core::safe_join(folder, name));
  // The raw bytes are kept to the end, where they decide whether the file may be removed.
  auto bytes = TARNELL_TRY(read_report_file(path, kRequestCap));
  auto request = TARNELL_TRY(json::parse<CrashRequest>(bytes));

  // Signed, so that subtracting an allowance from a small time gives a negative number instead of
  // wrapping to a huge one.
  const auto created = static_cast<std::int64_t>(launch.created);
  const auto expires = static_cast<std::int64_t>(launch.expires);
  const auto signed_now = static_cast<std::int64_t>(now);
  if (request.time > static_cast<std::uint64_t>(INT64_MAX)) return fail("Неверный запрос краша");
  const auto time = static_cast<std::int64_t>(request.time);
  // The name has passed is_report_file_name, so equality with its first 32 characters also proves
  // the id to be lowercase hex. For a launch created at 1000000, the request may be dated from
  // 999880 up to the expiry, and must also fit the clock.
  if (request.format != 1 || request.id != name.substr(0, 32) || time < created - kRequestBeforeLaunchSeconds ||
      time > expires || time > signed_now + kClockLeadSeconds || time < signed_now - kOldestRequestSeconds)
    return fail("Неверный запрос краша");
  // The accepted names hold no separator, so the request can only name a file directly in the
  // launch's system folder.
  if (!is_crash_log_name(request.error)) return fail("Неверный файл краша");

  // The crash log, judged by its own last write.
  auto log_path = TARNELL_TRY(core::safe_join(launch.systemDirectory, request.error));
  // The time check and the read use this one handle, so both concern the same file even if the
  // name is given to another meanwhile.
  auto log = TARNELL_TRY(open_guarded_report_file(log_path));
  auto written = TARNELL_TRY(platform::last_write_time(log));
  // A log left by an earlier launch is too old, and one written more than five minutes after the
  // request belongs to something later.
  if (written.seconds < 0 || written.seconds < created - kRequestBeforeLaunchSeconds ||
      written.seconds > time + kClockLeadSeconds)
    return fail("Отчёт не относится к запуску");
  std::string raw(kCrashLogCap, '\0');
  std::size_t filled = 0;
  // A read may return less than asked for, so it is repeated until the buffer is full or 0 marks
  // the end.
  while (filled < raw.size()) {
    std::size_t n = TARNELL_TRY(platform::read_some(log, std::span<char>(raw.data() + filled, raw.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  log.reset();
  raw.resize(filled);
  std::string text = decode_crash_text(raw);
  // Stays true for an empty text as well, so an empty log is refused like one of spaces only.
  bool blank = true;
  for (std::size_t pos = 0; pos < text.size() && blank;) {
    auto cp = next_code_point(text, pos);
    if (!cp || !is_unicode_space(*cp)) blank = false;
  }
  if (blank) return fail("Пустой отчёт");

  // The report borrows the context and all texts, so `launch`, `request` and `text` must outlive
  // the call. The request's own id makes a repeat harmless: if the request file is met again, the
  // report stored under that id is found and no second one is made.
  ReportRequest report{.context = launch.context,
                       .source = "client",
                       .stage = "crash",
                       .code = "CLIENT_CRASH",
                       .message = "Client crash report",
                       .details = text,
                       .requested = true,
                       .explicit_report = ReportRequest::Explicit{request.id, request.time}};
  auto stored = TARNELL_TRY(record_diagnostic_report(client, report, now));
  // Nothing stored means the limit on new reports was reached; the request file stays for a later
  // scan.
  if (!stored) return false;

  // Last, so that a request is not lost before its report is on disk.
  TARNELL_TRY(remove_request_if_unchanged(folder, name, bytes));
  return true;
}

// A folder or request that fails is skipped without a word, so one bad file does not hold up the
// others.
void scan_crash_requests(ReportClient& client, std::uint64_t now) {
  std::size_t recorded = 0;
  // A copy: recording does not touch the launches, but the list must not move under the loop.
  const std::vector<Launch> launches = client.crash_watch.launches;
  for (const Launch& launch : launches) {
    const fs::path game_folder = launch.systemDirectory.parent_path();
    // A path without a parent, such as a bare name or the root itself, has no game folder to look
    // in.
    if (game_folder.empty() || game_folder == launch.systemDirectory) continue;
    auto folder = core::safe_join(game_folder, ".tarnell/crash-reports/" + launch.context.correlation);
    if (!folder) continue;
    auto handle = core::open_tree_root(*folder);
    if (!handle) continue;
    auto entries = platform::list_folder(*handle, kEntriesPerFolder);
    if (!entries) continue;
    handle->reset();
    for (std::size_t i = 0; i < entries->size() && i < kEntriesPerFolder; ++i) {
      // Ends the whole scan, not just this folder; the remaining files wait for the next one.
      if (recorded >= kRequestsPerScan) return;
      const std::string& name = (*entries)[i].name;
      if (!is_report_file_name(name)) continue;
      auto counted = take_crash_request(client, launch, *folder, name, now);
      if (counted && *counted) ++recorded;
    }
  }
}

// Reads what was added since the cursor, at most 64 KiB, and moves the cursor past the last
// complete line. An error on the way leaves the cursor where it was, so the same lines are read
// again.
Status scan_hook_log(ReportClient& client, std::uint64_t now) {
  auto& cursor = client.crash_watch.cursor;
  if (!cursor || cursor->expires < now) return {};
  auto log = open_guarded_report_file(cursor->path);
  // A log that cannot be opened, for instance because it does not exist yet, is not an error.
  if (!log) return {};
  auto info = TARNELL_TRY(platform::stat_handle(*log));
  const std::uint64_t window_start = info.size > kHookWindow ? info.size - kHookWindow : 0;
  // With 100000 bytes and an offset of 10000, reading begins at 34464 and the bytes between are
  // skipped. A log shorter than the offset was started anew, so the old offset means nothing: at
  // 500 bytes, reading begins at 0.
  const std::uint64_t position = info.size < cursor->offset ? window_start : std::max(cursor->offset, window_start);
  std::string bytes(kHookWindow, '\0');
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    std::size_t n = TARNELL_TRY(
        platform::read_at(*log, std::span<char>(bytes.data() + filled, bytes.size() - filled), position + filled));
    if (n == 0) break;
    filled += n;
  }
  log->reset();
  bytes.resize(filled);
  const std::size_t last_feed = bytes.rfind('\n');
  if (last_feed == std::string::npos) return {};  // a partial line waits for its end
  const std::string text = to_valid_utf8(std::string_view(bytes).substr(0, last_feed + 1));

  // The lines are views into `text`, which must stay unchanged while they are used.
  auto lines = first_matching_lines(text, hook_error_pattern(), kHookLinesPerReport);
  if (!lines.empty()) {
    std::string message;
    for (auto line : lines) {
      if (!message.empty()) message += '\n';
      message += line;
    }
    // Without an explicit id, the message is part of the merge key: the same error lines again
    // within 60 seconds go to the report already made.
    ReportRequest report{.context = cursor->context,
                         .source = "zep",
                         .stage = "native.log",
                         .code = "ZEP_ERROR",
                         .message = message,
                         .details = text};
    // Only an error stops here. A report dropped by the rate limit or merged still lets the cursor
    // move on.
    TARNELL_TRY(record_diagnostic_report(client, report, now));
  }
  // Counted in the raw bytes, because replacing malformed UTF-8 can change the length of `text`.
  // From position 34464, a last line feed at index 65535 gives 100000.
  cursor->offset = position + last_feed + 1;
  return save_cursor_state(client.crash_watch.report_folder, cursor);
}

// An odd last byte is dropped, since it makes no whole unit.
void append_utf16(std::string& out, std::string_view units, bool little_endian) {
  const std::size_t count = units.size() / 2;
  auto unit = [&](std::size_t i) -> char32_t {
    // Unsigned first: a plain char of 0x80 or more could be negative and spoil the upper bits.
    auto a = static_cast<unsigned char>(units[2 * i]), b = static_cast<unsigned char>(units[2 * i + 1]);
    return little_endian ? (char32_t(b) << 8 | a) : (char32_t(a) << 8 | b);
  };
  for (std::size_t i = 0; i < count; ++i) {
    char32_t u = unit(i);
    // A high surrogate followed by a low one is one character: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = 0x1F600. The extra step of `i` skips the low half.
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < count) {
      char32_t low = unit(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    // A surrogate without its partner becomes U+FFFD, and the unit after it is still decoded on
    // its own.
    append_utf8(out, (u >= 0xD800 && u <= 0xDFFF) ? char32_t(0xFFFD) : u);
  }
}

}  // namespace

// `bytes` is the content the caller has already dealt with. A file that differs from it is kept
// and still counts as success.
Status remove_request_if_unchanged(const fs::path& folder, std::string_view name, std::string_view bytes) {
  auto path = TARNELL_TRY(core::safe_join(folder, name));
  auto again = TARNELL_TRY(read_report_file(path, kRequestCap));
  if (again != bytes) return {};  // the game rewrote it: it stays for a later scan
  auto handle = TARNELL_TRY(core::open_tree_root(folder));
  return platform::remove_at(handle, name);
}

// The pattern settles the shape, then the numbers must form a real date and time:
// "L2_20230229_120000.txt" has the shape but is refused, as 2023 has no 29 February.
bool is_crash_log_name(std::string_view name) {
  if (!crash_log_pattern().matches(name)) return false;
  // Past the pattern the name is exactly "L2_YYYYMMDD_HHMMSS.txt".
  const int year = digits(name, 3, 4), month = digits(name, 7, 2), day = digits(name, 9, 2);
  const int hour = digits(name, 12, 2), minute = digits(name, 14, 2), second = digits(name, 16, 2);
  return month >= 1 && month <= 12 && day >= 1 && day <= month_length(year, month) && hour <= 23 && minute <= 59 &&
         second <= 59;
}

// The byte order mark chooses the encoding and is not part of the result; without one the text is
// taken as UTF-8.
std::string decode_crash_text(std::string_view bytes) {
  std::string out;
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
      static_cast<unsigned char>(bytes[1]) == 0xFE) {
    append_utf16(out, bytes.substr(2), true);
    return out;
  }
  if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFE &&
      static_cast<unsigned char>(bytes[1]) == 0xFF) {
    append_utf16(out, bytes.substr(2), false);
    return out;
  }
  if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF") bytes.remove_prefix(3);
  return to_valid_utf8(bytes);
}

// The result points into `text`, so the caller must keep that alive. The search stops once `limit`
// lines are found.
std::vector<std::string_view> first_matching_lines(std::string_view text, const TextPattern& pattern,
                                                   std::size_t limit) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size() && lines.size() < limit) {
    std::size_t end = text.find('\n', pos);
    std::string_view line;
    // The last line needs no line feed to be judged; after a final line feed no empty line
    // follows.
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }
    if (pattern.matches(line)) lines.push_back(line);
  }
  return lines;
}

Status collect_crash_and_hook_reports(ReportClient& client) {
  return collect_crash_and_hook_reports(client, unix_seconds_now());
}

// Expired launches go first so that their folders are no longer visited. Failures of crash
// requests stay inside their scan, so the returned status speaks of the hook log alone.
Status collect_crash_and_hook_reports(ReportClient& client, std::uint64_t now) {
  std::erase_if(client.crash_watch.launches, [now](const Launch& l) { return l.expires < now; });
  scan_crash_requests(client, now);
  return scan_hook_log(client, now);
}

}  // namespace tarnell::diagnostics
