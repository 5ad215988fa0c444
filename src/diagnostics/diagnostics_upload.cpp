// The upload pass, the sending of one report with the receiver's answers, and the retry gate.

#include "diagnostics/diagnostics_upload.hpp"

#include <chrono>

#include "core/paths.hpp"
#include "core/paths_beneath.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "diagnostics/diagnostics_clock.hpp"
#include "diagnostics/diagnostics_guard.hpp"
#include "platform/files.hpp"
#include "support/ascii.hpp"
#include "support/hex.hpp"
#include "support/json.hpp"
#include "support/rfc2822.hpp"
#include "support/secret.hpp"
#include "support/sha256.hpp"

namespace tarnell::diagnostics {

namespace {

namespace fs = std::filesystem;

// Applied to a listing sorted oldest last write first, so files past the 64th wait for a later
// pass.
constexpr std::size_t kFilesPerPass = 64;
constexpr std::size_t kSendsPerPass = 4;
// Compared only before a send starts, so a send begun at 7.9 s still runs under its own request
// limit and the pass can end well after 8 s.
constexpr std::chrono::seconds kPassSendWindow{8};
constexpr std::chrono::milliseconds kRequestTimeLimit{8000};
constexpr std::uint64_t kReportFileCap = 32768;
constexpr std::uint64_t kAnswerCap = 1024;
constexpr std::uint64_t kRetryFileCap = 1024;
constexpr std::int64_t kFutureToleranceSeconds = 300;
constexpr std::int64_t kReportMaxAgeSeconds = 604800;
constexpr std::uint64_t kDefaultWaitSeconds = 60;
// Used on both sides of the gate: waits are clamped to it when written, and a stored `until`
// further ahead than this is ignored when read.
constexpr std::uint64_t kLongestWaitSeconds = 86400;
constexpr std::size_t kLongestRetryAfter = 128;

constexpr std::string_view kOwnerHeader = "X-Tarnell-Diagnostic-Owner";
// The answer's head was enough (its body is not wanted): the exchange ends there.
constexpr std::string_view kHeadOnlyCode = "diagnosticsHeadOnly";

struct Retry {
  // The SHA-256 hex of the receiver's address rather than the address, compared with a fresh hash
  // when the gate is read.
  std::string endpoint;
  std::uint64_t until = 0;
};

// Signed, so that differences with dates in the past come out negative instead of wrapping.
std::int64_t unix_now() { return static_cast<std::int64_t>(unix_seconds_now()); }

std::unexpected<Error> answer_too_large() { return fail("Большой ответ диагностики"); }

// Deletes the report file of `id`; one already gone counts as deleted.
Status delete_report(const fs::path& folder, std::string_view id) {
  const std::string name = report_file_name(id);
  // Only the check matters here, and the joined path is dropped; the removal itself goes through
  // the folder handle below.
  TARNELL_TRY(core::safe_join(folder, name));
  auto handle = TARNELL_TRY(core::open_tree_root(folder));
  auto removed = platform::remove_at(handle, name);
  if (!removed && !removed.error().is_not_found()) return removed;
  return {};
}

Status write_retry(const ReportTarget& target, std::uint64_t wait) {
  const std::uint64_t until = unix_seconds_now() + wait;
  // Built by hand without escaping, which holds because the values are hex and decimal digits. The
  // member names must match the Retry record below, or the gate would read the file as malformed
  // and stay open.
  std::string text =
      "{\"endpoint\":\"" + sha256_hex(target.receiver_address) + "\",\"until\":" + std::to_string(until) + "}";
  return core::write_file_atomically(target.report_folder, kRetryFile, text);
}

bool valid_report(const Pending& p, std::string_view file_stem, std::int64_t now) {
  // The id must equal the file's stem because an accepted report is deleted by its id; a mismatch
  // would remove another file, or none.
  if (p.event.id != file_stem || !is_lower_hex(p.event.correlation, 32)) return false;
  // Must come before the cast, since a larger value would turn negative.
  if (p.event.time > static_cast<std::uint64_t>(INT64_MAX)) return false;
  const auto time = static_cast<std::int64_t>(p.event.time);
  // With now = 1,000,000, times from 395,200 to 1,000,300 pass, both ends included.
  return time <= now + kFutureToleranceSeconds && time >= now - kReportMaxAgeSeconds;
}

}  // namespace
}  // namespace tarnell::diagnostics

namespace tarnell::json {
// Specialised here, between the two halves of the diagnostics namespace, because it needs the
// complete Retry type and must be seen before `json::parse<Retry>` is used.
template <>
struct Record<diagnostics::Retry> {
  using T = diagnostics::Retry;
  static constexpr std::string_view name = "Retry";
  static constexpr auto members = std::tuple{required("endpoint", &T::endpoint), required("until", &T::until)};
};
template <>
struct Bind<diagnostics::Retry> : ObjectRecordBind<diagnostics::Retry> {};
}  // namespace tarnell::json

namespace tarnell::diagnostics {

// Filled by position, so the order here must follow the field order of ReportTarget. The pass
// calls it while holding the report client's lock.
ReportTarget report_target(const ReportClient& client) {
  return ReportTarget{client.report_folder, client.receiver_address, client.http, client.use_session};
}

std::uint64_t retry_after_seconds(std::optional<std::string_view> value, std::int64_t now) {
  if (!value) return kDefaultWaitSeconds;
  // Read as unsigned char so that bytes from 0x80 up fail the range test rather than appear
  // negative.
  for (unsigned char c : *value)
    if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return kDefaultWaitSeconds;
  const std::string_view text = ascii_trim(*value, " \t");
  if (text.empty() || text.size() > kLongestRetryAfter) return kDefaultWaitSeconds;
  if (text.find_first_not_of("0123456789") == std::string_view::npos) {
    // Checked before each step, so that a number past the signed range never wraps around.
    constexpr auto kSignedMax = static_cast<std::uint64_t>(INT64_MAX);
    std::uint64_t n = 0;
    for (char c : text) {
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // At n = 922337203685477580 a next digit of 7 still fits and gives the signed maximum, while
      // 8 returns the longest wait. An oversized number thus means a day, not the 60-second
      // default.
      if (n > (kSignedMax - digit) / 10) return kLongestWaitSeconds;
      n = n * 10 + digit;
    }
    if (n == 0) return kDefaultWaitSeconds;
    return std::min(n, kLongestWaitSeconds);
  }
  auto date = parse_rfc2822(text);
  if (!date) return kDefaultWaitSeconds;
  // With now = 1000, a date of 1090 gives 90 seconds; a date of 990 gives -10 and falls back to
  // 60.
  const std::int64_t wait = *date - now;
  if (wait < 1) return kDefaultWaitSeconds;
  return std::min(static_cast<std::uint64_t>(wait), kLongestWaitSeconds);
}

Result<bool> retry_gate_active(const ReportTarget& target) { return retry_gate_active(target, unix_seconds_now()); }

Result<bool> retry_gate_active(const ReportTarget& target, std::uint64_t now) {
  // A failed join is the one error this function returns; later failures read as an open gate.
  auto path = TARNELL_TRY(core::safe_join(target.report_folder, kRetryFile));
  auto entry = platform::stat_entry(path);
  if (!entry || !*entry) return false;
  // The guarded read also applies to this file, so one that is a link or writable by other users
  // is not obeyed.
  auto bytes = read_report_file(path, kRetryFileCap);
  if (!bytes) return false;
  auto retry = json::parse<Retry>(*bytes);
  if (!retry) return false;
  // `now < until` is tested first, which keeps the unsigned subtraction from wrapping. If the
  // clock was set back two days after the write, the difference exceeds 86,400 and the gate opens.
  return retry->endpoint == sha256_hex(target.receiver_address) && now < retry->until &&
         retry->until - now <= kLongestWaitSeconds;
}

Task<Result<bool>> send_report(const ReportTarget& target_ref, const Pending& report_ref,
                               const SessionFacts& session_ref, const CancellationToken& cancel_ref) {
  // Copies before the first suspension.
  const ReportTarget target = target_ref;
  const Pending report = report_ref;
  CancellationToken cancel = cancel_ref;
  std::string token = session_ref.session_token.value_or("");
  // Declared after `token`, so it is destroyed first, while the string still exists.
  ScopedWipe wipe_token{token};
  const std::optional<std::uint64_t> account = session_ref.account_id;
  // Kept apart from the string: a token that is present but empty must fail the hex check below,
  // not pass for a missing one.
  const bool have_token = session_ref.session_token.has_value();

  std::string body;
  write_event_json(body, report.event);
  bool refused_session = false;
  for (;;) {
    // The session goes along only when the report was recorded under the account now signed in;
    // other reports are sent without it. Once `refused_session` is set this stays false, so the
    // loop runs at most twice.
    const bool with_session =
        target.use_session && have_token && account && report.owner && *report.owner == *account && !refused_session;
    if (with_session && !is_lower_hex(token, 64)) co_return fail("Неверная сессия диагностики");

    // A copy for each attempt, so the report's own correlation replaces the client's for this
    // request alone.
    core::ApiClient api = target.http;
    api.correlation = report.event.correlation;
    core::RequestOptions options;
    options.time_limit = kRequestTimeLimit;
    options.body = core::RequestOptions::Body{"application/json", body};
    if (with_session) options.headers.emplace_back(std::string(kOwnerHeader), std::to_string(*account));

    struct Answer {
      std::uint16_t status = 0;
      std::optional<std::string> retry_after;
      std::string body;
    };
    // Shared with the callbacks and new for each attempt, so nothing from a 401 answer leaks into
    // the resend.
    auto answer = std::make_shared<Answer>();
    core::BodySink sink;
    sink.on_header = [answer](std::string_view name, std::string_view value) {
      // The first Retry-After wins. It has to arrive before `on_head` ends the exchange, or a 429
      // would fall back to the default wait.
      if (!answer->retry_after && ascii_iequals(name, "retry-after")) answer->retry_after = std::string(value);
    };
    sink.on_head = [answer, with_session](std::uint16_t status, std::optional<std::uint64_t> length) -> Status {
      answer->status = status;
      // Returning an error is how the exchange is stopped early; the code marks it as intended, so
      // it is not reported as a failure below.
      if (status == 429 || status == 503 || (status == 401 && with_session))
        return fail(Error("head only", std::string(kHeadOnlyCode)));
      if (length && *length > kAnswerCap) return answer_too_large();
      return {};
    };
    sink.on_chunk = [answer](std::string_view chunk) -> Status {
      // Covers answers with no declared length or a wrong one: 1,000 bytes plus 24 is accepted,
      // plus 25 is refused.
      if (answer->body.size() + chunk.size() > kAnswerCap) return answer_too_large();
      answer->body.append(chunk);
      return {};
    };
    std::optional<std::string_view> bearer;
    if (with_session) bearer = token;
    const std::optional<core::Form> no_form;
    auto sent = co_await core::stream_api_request(api, target.receiver_address, no_form, bearer, cancel,
                                                  std::move(sink), std::move(options));
    if (!sent && !sent.error().has_code(kHeadOnlyCode)) {
      if (cancel.is_cancelled() || sent.error().is_cancelled()) co_return fail("Отправка отменена");
      co_return fail(std::move(sent).error());
    }
    // After a head-only stop `sent` holds an error, so the status comes from what `on_head`
    // stored.
    const std::uint16_t status = sent ? *sent : answer->status;

    if (status == 401 && with_session) {
      refused_session = true;  // the same report again at once, without the session
      continue;
    }
    if (status == 429 || status == 503) {
      if (auto written = write_retry(target, retry_after_seconds(answer->retry_after, unix_now())); !written)
        co_return fail(std::move(written).error());
      co_return false;
    }
    if (status >= 200 && status <= 299) {
      auto parsed = core::parse_json_reply(answer->body);
      // A 2xx status alone is not enough: the answer must name this report's id in `accepted`.
      // Otherwise the file stays for a later pass.
      const bool accepted = parsed && parsed->is_object() && parsed->contains("accepted") &&
                            (*parsed)["accepted"].is_string() &&
                            (*parsed)["accepted"].get<std::string>() == report.event.id;
      if (!accepted) co_return false;
      if (auto deleted = delete_report(target.report_folder, report.event.id); !deleted)
        co_return fail(std::move(deleted).error());
      co_return true;
    }
    // The report is dropped here, yet the result is still false, so the calling pass ends as for
    // any unaccepted report.
    if (status == 400 || status == 413) {
      if (auto deleted = delete_report(target.report_folder, report.event.id); !deleted)
        co_return fail(std::move(deleted).error());
    }
    co_return false;
  }
}

Task<Result<bool>> upload_pending_reports(UploadSources sources, std::optional<std::string> report_id) {
  // One pass at a time; a second returns at once.
  auto upload_guard = sources.upload_lock->try_lock();
  if (!upload_guard) co_return false;

  // The report client, its scan, and a copy of what the pass needs.
  ReportTarget target;
  {
    // Held to the end of this block only, so the lock is free during the network sends.
    auto client_guard = co_await sources.report_client_lock->lock();
    auto client = sources.report_client();
    if (!client) co_return fail(std::move(client).error());
    if (*client == nullptr) co_return false;
    (void)collect_crash_and_hook_reports(**client);
    target = report_target(**client);
  }

  // What the pass sends with: the facts (their session token wiped when the pass ends) and its
  // cancellation, which a pass for one named report does not take from the background work.
  UploadFacts facts = sources.facts();
  // Runs on every exit below, including the early error returns, and is destroyed before `facts`.
  struct WipeSession {
    std::optional<std::string>& token;
    ~WipeSession() {
      if (token) wipe_secret(*token);
    }
  } wipe_session{facts.session.session_token};
  const CancellationToken pass_token = report_id ? CancellationToken() : facts.background.child();
  if (report_id && !is_lower_hex(*report_id, 32)) co_return fail("Неверный ID отчёта");

  // Each pending report in turn: a broken or expired one is deleted, a selected one is sent while
  // the pass's count, its time window and the retry gate allow; a refused send ends the pass.
  const auto deadline = std::chrono::steady_clock::now() + kPassSendWindow;
  std::size_t sent = 0;
  bool any_accepted = false;
  auto listed = list_pending_reports(target.report_folder);
  if (!listed) co_return fail(std::move(listed).error());
  if (listed->size() > kFilesPerPass) listed->resize(kFilesPerPass);
  for (const fs::path& path : *listed) {
    auto bytes = read_report_file(path, kReportFileCap);
    if (!bytes) continue;
    const std::string stem = path.stem().native();
    auto pending = parse_pending_report(*bytes);
    if (!pending || !valid_report(*pending, stem, unix_now())) {
      // The listing admits only report file names, so the stem rebuilds exactly the name of this
      // file, even when its content could not be parsed.
      if (auto deleted = delete_report(target.report_folder, stem); !deleted)
        co_return fail(std::move(deleted).error());
      continue;
    }
    const bool selected =
        report_id ? pending->event.id == *report_id : (facts.auto_error_reports || pending->requested);
    if (!selected) continue;
    if (sent >= kSendsPerPass || std::chrono::steady_clock::now() >= deadline) break;
    // Asked only for selected reports, so broken and expired files are still cleaned up while the
    // receiver's wait lasts. It binds explicitly requested reports too.
    auto gate = retry_gate_active(target);
    if (!gate) co_return fail(std::move(gate).error());
    if (*gate) break;
    ++sent;
    // A report requested explicitly gets a token of its own even in an automatic pass, so stopping
    // the background work does not cancel it.
    const CancellationToken send_token = (pending->requested || report_id) ? CancellationToken() : pass_token;
    auto accepted = co_await send_report(target, *pending, facts.session, send_token);
    if (!accepted) co_return fail(std::move(accepted).error());
    if (!*accepted) break;
    any_accepted = true;
  }
  co_return any_accepted;
}

}  // namespace tarnell::diagnostics
