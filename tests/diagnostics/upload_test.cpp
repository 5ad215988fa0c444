// The upload pass against a diagnostics receiver double over TLS: selection and limits of a pass,
// the receiver's answers, the session headers, and the retry gate across restarts.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/temp_dir.hpp"
#include "diagnostics/diagnostic_watch.hpp"
#include "diagnostics/diagnostics_upload.hpp"
#include "doubles/http_double.hpp"
#include "support/sha256.hpp"

namespace tarnell::diagnostics {
namespace {

namespace fs = std::filesystem;
using test::RecordedRequest;
using test::Response;

// The upload pass is given no time, so report times and retry deadlines here are built from the
// real clock, and the tests leave margins for the seconds that go by.
std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Gives 32 lowercase digits padded with zeros, the form of a report id; the buffer's 33rd byte is
// the terminator. For example, 42 becomes thirty zeros and "2a".
std::string hex_id(int n) {
  char name[33];
  std::snprintf(name, sizeof name, "%032x", n);
  return name;
}

const std::string kToken(64, 'd');

// Names the id it was sent. The pass counts a report as delivered only when the answer carries
// that same id, so this is the answer that gets the file deleted.
Response accept(const RecordedRequest& r) {
  auto body = nlohmann::json::parse(r.body);
  return Response::json(200, nlohmann::json{{"accepted", body["id"]}}.dump());
}

struct TrustTestCa {
  TrustTestCa() { test::TestCa::trust(); }
};

// Holds what outlives a single pass: the folder, the receiver, the two locks and the report
// client. Members are initialized in the order of declaration, which matters here: the test
// authority is trusted before the TLS receiver is made, `reports` needs `dir`, and `address` needs
// `receiver`. A test changes the plain fields between passes, and the next pass picks them up.
struct Uploader {
  TrustTestCa trust;
  test::TempDir dir;
  fs::path reports = dir.path() / "diagnostics" / "live";
  test::HttpDouble receiver{{.tls = true}};
  std::string address = receiver.url("/diagnostics/ingest");
  // Guards `answer`, which the test replaces while the receiver may be calling it for a request.
  std::mutex answer_mutex;
  std::function<Response(const RecordedRequest&)> answer = accept;
  Runtime rt{2, 2};
  AsyncMutex upload_lock{asio::system_executor()};
  AsyncMutex client_lock{asio::system_executor()};
  // Empty until the first pass that asks for it, and again after restart().
  std::optional<ReportClient> client;
  // Read only when the client is made, so a test must set it before its first pass or call
  // restart() after changing it.
  bool use_session = false;
  bool auto_reports = true;
  SessionFacts session;
  CancellationToken background;

  Uploader() {
    // The route keeps `this` and looks up `answer` for each request, so answer_with() takes effect
    // without registering the route again. The lock is held while the answer runs, so handlers
    // never overlap.
    receiver.route("POST", "/diagnostics/ingest", [this](const RecordedRequest& r) {
      std::lock_guard lock(answer_mutex);
      return answer(r);
    });
  }
  ~Uploader() { rt.shutdown(); }

  void answer_with(std::function<Response(const RecordedRequest&)> f) {
    std::lock_guard lock(answer_mutex);
    answer = std::move(f);
  }
  // A new launcher run: the report client is made again from the folder.
  void restart() { client.reset(); }

  // Runs one pass to its end on the calling thread. As the tests use it, true means that the
  // receiver accepted a report, false that none was accepted, and an error that the pass broke
  // off. With an `id` the pass is asked for that single report.
  Result<bool> pass(std::optional<std::string> id = std::nullopt) {
    UploadSources sources;
    sources.upload_lock = &upload_lock;
    sources.report_client_lock = &client_lock;
    // Makes the client on the first call and hands out a pointer into `client`. That pointer dies
    // with restart(), so a restart may only come between passes.
    sources.report_client = [this]() -> Result<ReportClient*> {
      if (!client) {
        auto made = new_report_client(reports, address, use_session);
        if (!made) return fail(std::move(made).error());
        // The crash watch is loaded from the report folder, so a client made after a restart knows
        // what an earlier one saved there.
        made->crash_watch = load_crash_watch_state(reports);
        client = std::move(*made);
      }
      return &*client;
    };
    // The facts are put together when the pass asks for them, so a changed session or
    // `auto_reports` needs no new client.
    sources.facts = [this] { return UploadFacts{auto_reports, session, background}; };
    return rt.block_on(upload_pending_reports(std::move(sources), std::move(id)));
  }

  // A stored report; `age` orders the files (larger is older).
  std::string store(int n, bool requested = false, std::optional<std::uint64_t> owner = std::nullopt,
                    std::int64_t time_offset = 0, int age = 0) {
    // A test may store reports before any pass has made the client, so the folder may not exist
    // yet.
    fs::create_directories(reports);
    Pending p;
    p.event.id = hex_id(n);
    p.event.correlation = std::string(32, 'c');
    // The sum is made in signed arithmetic, so a negative offset gives a time in the past before
    // the cast.
    p.event.time = static_cast<std::uint64_t>(unix_now() + time_offset);
    p.event.source = "launcher";
    p.event.code = "NATIVE_ERROR";
    p.event.message = "failed " + std::to_string(n);
    p.owner = owner;
    p.requested = requested;
    EXPECT_TRUE(store_pending_report(reports, report_file_name(p.event.id), p));
    // A higher number means a newer file: with `age` 0, report 1 is 999 seconds old and report 2
    // is 998. Without this the sending order would rest on how fast the files were written.
    fs::last_write_time(reports / report_file_name(p.event.id),
                        fs::file_time_type::clock::now() - std::chrono::seconds(1000 - n + age));
    return p.event.id;
  }
  bool has(const std::string& id) const { return fs::exists(reports / report_file_name(id)); }
  // Lists ids in order of arrival over all passes so far; a report sent twice appears twice.
  std::vector<std::string> sent_ids() const {
    std::vector<std::string> ids;
    for (const auto& r : receiver.requests()) ids.push_back(nlohmann::json::parse(r.body)["id"]);
    return ids;
  }
  nlohmann::json retry() const {
    std::ifstream in(reports / "retry.json");
    return nlohmann::json::parse(in);
  }
};

TEST(UploadPass, AGameCrashBecomesAReportAndIsUploaded) {
  Uploader u;
  u.auto_reports = false;  // a crash report is requested: it goes anyway
  // The game's side: installed, launched, crashed.
  fs::path system = u.dir.path() / "game" / "system";
  fs::create_directories(system);
  std::ofstream(system / "L2.exe") << "MZ";
  // The client exists only after a pass, and the launch below is registered in its crash watch.
  ASSERT_TRUE(u.pass());  // makes the client; nothing to send yet
  EXPECT_FALSE(*u.pass());
  Context context{std::string(32, 'a'), "2.1.21", "591.3", "", "windows", "x86", "ru", 77};
  // The request file further down is written without creating its folder, so the registration has
  // to have made it; otherwise the stream would fail silently and the pass would find no crash.
  ASSERT_TRUE(register_game_launch(u.client->crash_watch, system / "L2.exe", context));
  std::ofstream(system / "L2_20240131_235959.txt") << "Unhandled exception in l2.exe\n";
  const std::string id = hex_id(42);
  const fs::path request = u.dir.path() / "game/.tarnell/crash-reports" / context.correlation / (id + ".json");
  // The request only names the error file; its text reaches the report because the pass reads it
  // from the game's system folder.
  std::ofstream(request) << R"({"format":1,"id":")" + id + R"(","time":)" + std::to_string(unix_now()) +
                                R"(,"error":"L2_20240131_235959.txt"})";

  auto accepted = u.pass();
  ASSERT_TRUE(accepted) << accepted.error().full_text();
  EXPECT_TRUE(*accepted);
  auto seen = u.receiver.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].tls);
  EXPECT_EQ(seen[0].header("X-Tarnell-Correlation"), context.correlation);
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The context has an account, but `use_session` is off, so no session header goes out.
  EXPECT_FALSE(seen[0].header("Authorization"));
  auto body = nlohmann::json::parse(seen[0].body);
  EXPECT_EQ(body["id"], id);
  EXPECT_EQ(body["source"], "client");
  EXPECT_EQ(body["code"], "CLIENT_CRASH");
  EXPECT_EQ(body["details"], "Unhandled exception in l2.exe\n");
  // Both the game's request and the report made from it are gone after the acceptance, so a later
  // pass has nothing to send again.
  EXPECT_FALSE(fs::exists(request));
  EXPECT_FALSE(u.has(id));
}

TEST(UploadPass, FourReportsPerPassOldestFirst) {
  Uploader u;
  for (int i = 1; i <= 6; ++i) u.store(i);
  ASSERT_TRUE(*u.pass());
  EXPECT_EQ(u.sent_ids(), (std::vector<std::string>{hex_id(1), hex_id(2), hex_id(3), hex_id(4)}));
  ASSERT_TRUE(*u.pass());
  // The receiver remembers both passes: four requests from the first and two from the second.
  EXPECT_EQ(u.sent_ids().size(), 6u);
  EXPECT_FALSE(u.has(hex_id(5)) || u.has(hex_id(6)));
}

TEST(UploadPass, SelectionAndReportIds) {
  Uploader u;
  u.auto_reports = false;
  const auto plain = u.store(1), requested = u.store(2, true);
  ASSERT_TRUE(*u.pass());
  EXPECT_EQ(u.sent_ids(), std::vector<std::string>{requested});
  EXPECT_TRUE(u.has(plain));
  // The page asks for one report: it goes whatever its flag.
  ASSERT_TRUE(*u.pass(plain));
  EXPECT_FALSE(u.has(plain));

  // The last id has 32 characters (3 + 29), so the length alone would let it through; the
  // characters have to be checked before it becomes a file name.
  for (const std::string& bad :
       {std::string(32, 'A'), std::string(31, 'a'), std::string("../") + std::string(29, 'a')}) {
    auto got = u.pass(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().message, "Неверный ID отчёта");
  }
}

TEST(UploadPass, DeletesInvalidMisnamedFutureAndWeekOldReports) {
  Uploader u;
  u.auto_reports = false;  // nothing is sent: only the judging of the files shows
  // The offsets lie ten seconds either side of the limits, 300 seconds ahead and 604,800 back.
  // Time that passes before the judging makes every report older, so the file at 310 and the one
  // at -604790 hold only while the test gets there within ten seconds.
  const auto near_future = u.store(1, false, std::nullopt, 290);
  const auto far_future = u.store(2, false, std::nullopt, 310);
  const auto old = u.store(3, false, std::nullopt, -604790);
  const auto too_old = u.store(4, false, std::nullopt, -604810);
  std::ofstream(u.reports / report_file_name(hex_id(5))) << "not json";
  const auto misnamed = hex_id(6);
  // The content is a valid report, but the id inside no longer matches the file name.
  fs::copy_file(u.reports / report_file_name(near_future), u.reports / report_file_name(misnamed));
  ASSERT_TRUE(u.pass());
  EXPECT_TRUE(u.has(near_future));
  EXPECT_FALSE(u.has(far_future));
  EXPECT_TRUE(u.has(old));
  EXPECT_FALSE(u.has(too_old));
  EXPECT_FALSE(u.has(hex_id(5)));
  EXPECT_FALSE(u.has(misnamed));
  EXPECT_EQ(u.receiver.request_count(), 0u);
}

TEST(UploadPass, AnswersDecideTheReportFile) {
  Uploader u;
  const auto first = u.store(1), second = u.store(2);
  // Accepted for another report: kept, and the pass ends.
  u.answer_with(
      [](const RecordedRequest&) { return Response::json(200, R"({"accepted":"ffffffffffffffffffffffffffffffff"})"); });
  EXPECT_FALSE(*u.pass());
  EXPECT_TRUE(u.has(first));
  // The second report was waiting too, so a count of one shows that the pass stopped at the
  // mismatch.
  EXPECT_EQ(u.receiver.request_count(), 1u);
  // 400: deleted, the pass ends; the next pass sends the following report.
  u.answer_with([](const RecordedRequest&) { return Response::text(400, "bad"); });
  EXPECT_FALSE(*u.pass());
  EXPECT_FALSE(u.has(first));
  EXPECT_TRUE(u.has(second));
  EXPECT_EQ(u.receiver.request_count(), 2u);
  // An answer of exactly 1,024 bytes is read; one of 1,025 is an error and the report stays.
  u.answer_with([](const RecordedRequest& r) {
    // Spaces after the object keep the JSON valid while setting the exact length: the answer
    // itself is 47 bytes, so 977 spaces make 1,024.
    std::string body = accept(r).body;
    return Response::json(200, body + std::string(1024 - body.size(), ' '));
  });
  EXPECT_TRUE(*u.pass());
  EXPECT_FALSE(u.has(second));
  const auto third = u.store(3);
  u.answer_with([](const RecordedRequest& r) {
    std::string body = accept(r).body;
    return Response::json(200, body + std::string(1025 - body.size(), ' '));
  });
  auto got = u.pass();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Большой ответ диагностики");
  EXPECT_TRUE(u.has(third));
  // Any other status keeps the report.
  u.answer_with([](const RecordedRequest&) { return Response::text(500, "down"); });
  EXPECT_FALSE(*u.pass());
  EXPECT_TRUE(u.has(third));
}

TEST(UploadPass, SessionHeadersOnlyForTheSignedInOwnerAndA401IsSentAgainWithout) {
  Uploader u;
  u.use_session = true;
  u.session = SessionFacts{77, kToken};
  const auto own = u.store(1, false, 77), foreign = u.store(2, false, 78);
  int calls = 0;
  u.answer_with([&calls](const RecordedRequest& r) {
    // A plain int is enough, because the route runs the answers under its lock.
    ++calls;
    if (calls == 1) return Response::text(401, "who");
    return accept(r);
  });
  ASSERT_TRUE(*u.pass());
  auto seen = u.receiver.requests();
  // Two reports make three requests: the first with the session, the same one again without it
  // after the 401, then the one owned by 78, which never carries the headers of account 77.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + kToken);
  EXPECT_EQ(seen[0].header("X-Tarnell-Diagnostic-Owner"), "77");
  EXPECT_EQ(nlohmann::json::parse(seen[1].body)["id"], own);  // the same report again, at once
  EXPECT_FALSE(seen[1].header("Authorization"));
  EXPECT_FALSE(seen[1].header("X-Tarnell-Diagnostic-Owner"));
  EXPECT_EQ(nlohmann::json::parse(seen[2].body)["id"], foreign);
  EXPECT_FALSE(seen[2].header("Authorization"));

  // A second 401 keeps the file; a malformed token is refused before anything is sent.
  const auto again = u.store(3, false, 77);
  u.answer_with([](const RecordedRequest&) { return Response::text(401, "who"); });
  EXPECT_FALSE(*u.pass());
  EXPECT_TRUE(u.has(again));
  // Still 64 characters, but uppercase, which is enough for a refusal. The client stays the same,
  // as the session is read anew in each pass.
  u.session.session_token = std::string(64, 'D');
  auto got = u.pass();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Неверная сессия диагностики");
}

// Shifts the clock time by the offset and names that offset in the zone, so the text still means
// the same instant. For 1,700,000,000 and 3 hours it gives Wed, 15 Nov 2023 01:13:20 +0300, which
// is 22:13:20 GMT the day before.
std::string http_date(std::int64_t unix_seconds, int offset_hours = 0) {
  std::time_t t = static_cast<std::time_t>(unix_seconds + offset_hours * 3600);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S", &tm);
  char zone[16];
  if (offset_hours == 0)
    std::snprintf(zone, sizeof zone, " GMT");
  else
    std::snprintf(zone, sizeof zone, " %+03d00", offset_hours);
  return std::string(text) + zone;
}

TEST(UploadPass, RetryAfterInBothFormsIsKeptInRetryJson) {
  // A date is written when its case runs, `date_in` seconds from then, so that a slow earlier
  // case cannot move it.
  struct Case {
    // `wait` is the delay expected after the bounds are applied: at least 60 seconds, at most
    // 86,400, and 60 when the header is missing, unreadable or a date already past. Where
    // `date_in` is set, `retry_after` starts empty and is filled in the loop.
    int status;
    std::optional<std::string> retry_after;
    std::int64_t wait;
    std::optional<std::int64_t> date_in = std::nullopt;
    int date_offset_hours = 0;
  } cases[] = {
      {429, "120", 120},
      {503, "0", 60},
      {429, "999999", 86400},
      {429, "99999999999999999999999", 86400},
      {503, std::nullopt, 60},
      {429, "soon", 60},
      {429, std::nullopt, 600, 600},
      {503, std::nullopt, 600, 600, 3},
      {429, std::nullopt, 60, -600},
      {503, "18446744073709551620", 86400},  // 2^64 + 4
  };
  Uploader u;
  const auto id = u.store(1);
  for (auto& c : cases) {
    // The wait left by the previous case would stop this pass before it sent anything, and the
    // case's own answer would never be seen.
    fs::remove(u.reports / "retry.json");
    // The deadline is set somewhere between the two clock readings around the pass, so the checks
    // below allow the whole span and not one exact second.
    const auto before = unix_now();
    if (c.date_in) c.retry_after = http_date(before + *c.date_in, c.date_offset_hours);
    u.answer_with([&c](const RecordedRequest&) {
      Response r = Response::text(c.status, "wait");
      if (c.retry_after) r.header("Retry-After", *c.retry_after);
      return r;
    });
    auto got = u.pass();
    const auto after = unix_now();
    ASSERT_TRUE(got) << got.error().full_text();
    EXPECT_FALSE(*got);
    EXPECT_TRUE(u.has(id));
    auto retry = u.retry();
    // The file identifies the receiver by a hash of its address, which ties the wait to that
    // address.
    EXPECT_EQ(retry["endpoint"], sha256_hex(u.address));
    const auto until = retry["until"].get<std::int64_t>();
    // A date form is counted in whole seconds from a clock read a moment after it was written.
    EXPECT_GE(until, before + c.wait - 1) << c.retry_after.value_or("(none)");
    EXPECT_LE(until, after + c.wait) << c.retry_after.value_or("(none)");
  }
}

TEST(UploadPass, TheRetryGateHoldsAcrossARestartForItsReceiverOnly) {
  Uploader u;
  const auto id = u.store(1);
  u.answer_with([](const RecordedRequest&) { return Response::text(429, "wait").header("Retry-After", "120"); });
  EXPECT_FALSE(*u.pass());
  u.restart();
  u.answer_with(accept);
  EXPECT_FALSE(*u.pass());
  EXPECT_EQ(u.receiver.request_count(), 1u);  // the gate held: nothing sent
  // The restart dropped the client, but the pass just above made a new one, so it can be used
  // here.
  auto target = report_target(*u.client);
  EXPECT_TRUE(*retry_gate_active(target));

  // A wait of two days, or one written for another receiver, is disregarded.
  const auto now = unix_now();
  // Two days is more than the longest wait ever set, 86,400 seconds; the last text repeats a
  // member. All three must read as no gate, not as an error, or a damaged file could block
  // uploads.
  for (const std::string& text :
       {R"({"endpoint":")" + sha256_hex(u.address) + R"(","until":)" + std::to_string(now + 172800) + "}",
        R"({"endpoint":")" + sha256_hex("https://other.example/") + R"(","until":)" + std::to_string(now + 100) + "}",
        std::string(R"({"endpoint":"x","until":1,"until":2})")}) {
    std::ofstream(u.reports / "retry.json", std::ios::trunc) << text;
    EXPECT_FALSE(*retry_gate_active(target)) << text;
  }
  // The malformed text is still in the file, and the pass sends in spite of it.
  EXPECT_TRUE(*u.pass());
  EXPECT_FALSE(u.has(id));
}

TEST(UploadPass, ASecondPassAtTheSameTimeReturnsAtOnce) {
  Uploader u;
  const auto id = u.store(1);
  auto held = u.upload_lock.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(*u.pass());
  EXPECT_EQ(u.receiver.request_count(), 0u);
  // The client is made on demand, so its absence shows that the upload lock is tried before
  // anything else is asked for.
  EXPECT_FALSE(u.client);  // nothing was touched
  // With the lock free, the same report goes out, so the lock alone caused the false above.
  held.unlock();
  EXPECT_TRUE(*u.pass());
  EXPECT_FALSE(u.has(id));
}

TEST(UploadPass, CancellingBackgroundWorkEndsAnAutomaticSendAndKeepsTheReport) {
  Uploader u;
  const auto id = u.store(1);
  // The id is that of report 1, so the answer would count as an acceptance if its body arrived;
  // the report stays only because the send was cut off.
  Response stalled = Response::json(200, R"({"accepted":"00000000000000000000000000000001"})");
  stalled.stall_after = 0;  // the head goes out, the body never comes
  u.answer_with([stalled](const RecordedRequest&) { return stalled; });
  // pass() blocks this thread, so the cancel comes from another one. It waits for the stall first,
  // so the cancel falls while the pass is waiting for the body, not before the request.
  std::thread canceller([&u] {
    if (u.receiver.wait_for_stalls(1)) u.background.cancel();
  });
  auto got = u.pass();
  // Must come before the assertions: a failing ASSERT returns from the test, and destroying a
  // thread that was not joined ends the program.
  canceller.join();
  u.receiver.release_stalls();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Отправка отменена");
  EXPECT_TRUE(u.has(id));
}

TEST(RetryAfterSeconds, Forms) {
  const std::int64_t now = 1'700'000'000;
  // A space or tab around the number is ignored.
  EXPECT_EQ(retry_after_seconds(" 120\t", now), 120u);
  EXPECT_EQ(retry_after_seconds("86401", now), 86400u);
  // Past the signed 64-bit range the wait is the longest one, also where 64 unsigned bits wrap.
  EXPECT_EQ(retry_after_seconds("9223372036854775807", now), 86400u);
  EXPECT_EQ(retry_after_seconds("9223372036854775808", now), 86400u);
  // This is 2^64 + 4, which wraps to 4 in 64 bits and would then be raised to 60; the next, 2^65 +
  // 1, would wrap to 1.
  EXPECT_EQ(retry_after_seconds("18446744073709551620", now), 86400u);
  EXPECT_EQ(retry_after_seconds("36893488147419103233", now), 86400u);
  // A value of 129 characters counts as unreadable, not as a huge number, so it gives the shortest
  // wait and not the longest.
  EXPECT_EQ(retry_after_seconds(std::string(129, '1'), now), 60u);
  EXPECT_EQ(retry_after_seconds("12\x01", now), 60u);
  EXPECT_EQ(retry_after_seconds("", now), 60u);
  // 1,700,000,000 is Tue, 14 Nov 2023 22:13:20 GMT.
  EXPECT_EQ(retry_after_seconds("Tue, 14 Nov 2023 22:23:20 GMT", now), 600u);
  // The weekday may be missing, and the zone is taken into account: 23:23:20 at +0100 is 22:23:20
  // GMT, 600 seconds after `now`. EST in the next line is five hours behind GMT and gives the same
  // instant.
  EXPECT_EQ(retry_after_seconds("14 Nov 2023 23:23:20 +0100", now), 600u);
  EXPECT_EQ(retry_after_seconds("Tue, 14 Nov 2023 17:23:20 EST", now), 600u);
  // November has 30 days, so the date is refused and not carried over to 1 December.
  EXPECT_EQ(retry_after_seconds("Tue, 31 Nov 2023 22:23:20 GMT", now), 60u);
  // That day was a Thursday, so the weekday is not checked against the date. The moment lies
  // 173,400 seconds ahead and is cut to a day.
  EXPECT_EQ(retry_after_seconds("Tue, 16 Nov 2023 22:23:20 GMT", now), 86400u);
}

}  // namespace
}  // namespace tarnell::diagnostics
