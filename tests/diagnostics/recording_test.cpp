#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>

#include "common/temp_dir.hpp"
#include "diagnostics/diagnostics.hpp"
#include "support/hex.hpp"

namespace tarnell::diagnostics {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000;

Context make_context(char correlation = 'c') {
  return Context{std::string(32, correlation), "2.1.21", "591.3", "", "windows", "x86", "ru", 77};
}

struct Recorder {
  test::TempDir dir;
  ReportClient client = *new_report_client(dir.path() / "diagnostics" / "live", "https://diag.example/ingest", false);
  Context context = make_context();

  ReportRequest launcher_error(std::string_view message, const Context* in = nullptr) const {
    return ReportRequest{.context = in ? *in : context,
                         .source = "launcher",
                         .stage = "update",
                         .code = "NATIVE_ERROR",
                         .message = message,
                         .details = "chain"};
  }
  // The game's crash request for the report `id` made at `time` (string views into the caller's).
  ReportRequest crash_request(std::string_view id, std::uint64_t time, std::string_view details = "",
                              bool requested = true, const Context* in = nullptr) const {
    return ReportRequest{.context = in ? *in : context,
                         .source = "client",
                         .stage = "crash",
                         .code = "CLIENT_CRASH",
                         .message = "Client crash report",
                         .details = details,
                         .requested = requested,
                         .explicit_report = ReportRequest::Explicit{id, time}};
  }
  Result<std::optional<std::string>> record(const ReportRequest& r, std::uint64_t now = kNow) {
    return record_diagnostic_report(client, r, now);
  }
  std::vector<fs::path> files() const { return *list_pending_reports(client.report_folder); }
  Pending stored(const std::string& id) const {
    return *parse_pending_report(dir.read("diagnostics/live/" + id + ".json"));
  }
  // `count` report files, the first the oldest.
  std::vector<std::string> fill(int count) const {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      char name[33];
      std::snprintf(name, sizeof name, "%032x", i + 1);
      Pending p;
      p.event.id = name;
      p.event.correlation = context.correlation;
      p.event.source = "launcher";
      auto path = client.report_folder / (std::string(name) + ".json");
      EXPECT_TRUE(store_pending_report(client.report_folder, path.filename().native(), p));
      fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(1000 - i));
      ids.emplace_back(name);
    }
    return ids;
  }
};

TEST(RecordReport, WritesARedactedReportCutToItsLimits) {
  Recorder r;
  const std::string message = "login failed for ivan@example.com with password=hunter2\nat /home/ivan/game";
  const std::string stage(65, 's');
  Context ctx = r.context;
  ctx.language = "ru-RU-with-a-long-tail";
  ReportRequest req = r.launcher_error(message, &ctx);
  req.stage = stage;
  req.details =
      "GET https://site.example/play failed\nBearer abcdef\n\x01 end\nmodule Z:\\home\\ivan\\l2\\system\\l2.exe\n"
      "AWS_SECRET_ACCESS_KEY=abc";
  auto id = r.record(req);
  ASSERT_TRUE(id) << id.error().full_text();
  ASSERT_TRUE(*id);
  EXPECT_TRUE(is_lower_hex(**id, 32));

  auto p = r.stored(**id);
  EXPECT_EQ(p.event.id, **id);
  EXPECT_EQ(p.event.correlation, ctx.correlation);
  EXPECT_EQ(p.event.time, kNow);
  EXPECT_EQ(p.event.source, "launcher");
  EXPECT_EQ(p.event.stage, std::string(64, 's'));
  EXPECT_EQ(p.event.code, "NATIVE_ERROR");
  EXPECT_EQ(p.event.message, "login failed for [redacted] with [redacted]\nat [redacted]");
  EXPECT_EQ(p.event.details, "GET [redacted] failed\n[redacted]\n[redacted] end\nmodule [redacted]\n[redacted]");
  EXPECT_EQ(p.event.launcher, "2.1.21");
  EXPECT_EQ(p.event.client, "591.3");
  EXPECT_EQ(p.event.language, "ru-RU-with-a-lon");
  EXPECT_EQ(p.owner, 77u);
  EXPECT_FALSE(p.requested);

  // A message of exactly 2048 bytes stays whole; a longer one is cut on a character boundary.
  std::string exact;
  for (int i = 0; i < 1024; ++i) exact += "я";
  auto whole = r.record(r.launcher_error(exact));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(r.stored(**whole).event.message, exact);
  auto cut = r.record(r.launcher_error("x" + exact));
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(r.stored(**cut).event.message, "x" + exact.substr(0, 2046));
}

TEST(RecordReport, RefusesABadContextOrRequest) {
  Recorder r;
  Context upper = make_context('C');
  auto refused = r.record(r.launcher_error("e", &upper));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Некорректный контекст диагностики");

  struct Case {
    std::string id;
    std::int64_t offset;
    bool ok;
  };
  const Case cases[] = {
      {std::string(32, '1'), -604800, true}, {std::string(32, '2'), -604801, false}, {std::string(32, '3'), 300, true},
      {std::string(32, '4'), 301, false},    {std::string(32, 'A'), 0, false},       {std::string(31, '5'), 0, false},
      {std::string(33, '6'), 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id + " " + std::to_string(c.offset));
    ReportRequest crash = r.crash_request(c.id, kNow + c.offset, "dump");
    auto got = r.record(crash);
    if (c.ok) {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ(**got, c.id);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, "Некорректный запрос отчёта");
    }
  }
  // A time that reads as negative is refused too.
  ReportRequest far = r.launcher_error("e");
  const std::string far_id(32, '7');
  far.explicit_report = ReportRequest::Explicit{far_id, UINT64_MAX};
  EXPECT_FALSE(r.record(far));
  EXPECT_EQ(r.files().size(), 2u);
}

TEST(RecordReport, MergesARepeatedErrorForSixtySeconds) {
  Recorder r;
  auto first = r.record(r.launcher_error("Сервер недоступен"));
  auto again = r.record(r.launcher_error("Сервер недоступен"), kNow + 59);
  ASSERT_TRUE(first && *first && again && *again);
  EXPECT_EQ(**first, **again);
  EXPECT_EQ(r.files().size(), 1u);

  // Different secrets redact to one message: still the same error.
  auto a = r.record(r.launcher_error("token=1"), kNow + 1);
  auto b = r.record(r.launcher_error("token=2"), kNow + 2);
  EXPECT_EQ(**a, **b);

  // Another context is another report.
  Context other = make_context('d');
  auto third = r.record(r.launcher_error("Сервер недоступен", &other), kNow + 10);
  ASSERT_TRUE(third && *third);
  EXPECT_NE(**third, **first);
  EXPECT_EQ(r.files().size(), 3u);

  // Sixty seconds after the first recording the error makes a new report.
  auto later = r.record(r.launcher_error("Сервер недоступен"), kNow + 60);
  ASSERT_TRUE(later && *later);
  EXPECT_NE(**later, **first);
  EXPECT_EQ(r.files().size(), 4u);

  // A repeat whose report has left the folder (sent) is not recorded again.
  fs::remove(r.client.report_folder / (**later + ".json"));
  auto gone = r.record(r.launcher_error("Сервер недоступен"), kNow + 61);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_EQ(r.files().size(), 3u);
}

TEST(RecordReport, RecordsAtMost64DistinctReportsPerMinute) {
  Recorder r;
  for (int i = 0; i < 64; ++i) {
    auto id = r.record(r.launcher_error("error " + std::to_string(i)), kNow + i % 2);
    ASSERT_TRUE(id && *id) << i;
  }
  auto over = r.record(r.launcher_error("error 64"), kNow + 1);
  ASSERT_TRUE(over);
  EXPECT_FALSE(*over);
  // A repeat of a recorded error still finds its report.
  EXPECT_TRUE(*r.record(r.launcher_error("error 3"), kNow + 1));
  // Once the first half has aged out there is room again.
  auto again = r.record(r.launcher_error("error 64"), kNow + 60);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(r.files().size(), 64u);
}

TEST(RecordReport, KeepsAtMost64FilesRemovingTheOldest) {
  {
    Recorder r;
    r.fill(63);
    ASSERT_TRUE(*r.record(r.launcher_error("new")));
    EXPECT_EQ(r.files().size(), 64u);
  }
  Recorder r;
  auto ids = r.fill(70);
  auto id = r.record(r.launcher_error("new"));
  ASSERT_TRUE(id && *id);
  auto files = r.files();
  ASSERT_EQ(files.size(), 64u);
  for (int i = 0; i < 7; ++i) EXPECT_FALSE(fs::exists(r.client.report_folder / (ids[i] + ".json"))) << i;
  EXPECT_TRUE(fs::exists(r.client.report_folder / (ids[7] + ".json")));
  EXPECT_EQ(files.back().filename(), **id + ".json");
}

TEST(RecordReport, LeavesOldFilesThatAreNotTheLaunchersOwn) {
  Recorder r;
  auto ids = r.fill(66);
  // The oldest is open to others' writes and the second a link: neither is removed, and the
  // first still counts among the files taken for removal.
  ASSERT_EQ(::chmod((r.client.report_folder / (ids[0] + ".json")).c_str(), 0666), 0);
  fs::rename(r.client.report_folder / (ids[1] + ".json"), r.dir.path() / "elsewhere.json");
  fs::create_symlink(r.dir.path() / "elsewhere.json", r.client.report_folder / (ids[1] + ".json"));
  ASSERT_TRUE(*r.record(r.launcher_error("new")));
  EXPECT_TRUE(fs::exists(r.client.report_folder / (ids[0] + ".json")));
  EXPECT_TRUE(fs::is_symlink(r.client.report_folder / (ids[1] + ".json")));
  // The link is no report file; the open one stays beside the 64 that the launcher keeps.
  EXPECT_FALSE(fs::exists(r.client.report_folder / (ids[2] + ".json")));
  EXPECT_TRUE(fs::exists(r.client.report_folder / (ids[3] + ".json")));
  EXPECT_EQ(r.files().size(), 65u);
}

TEST(RecordReport, ACrashRequestMarksItsExistingReport) {
  Recorder r;
  const std::string id(32, 'f');
  ReportRequest crash = r.crash_request(id, kNow - 100, "dump one", false);
  ASSERT_EQ(**r.record(crash), id);
  EXPECT_FALSE(r.stored(id).requested);
  EXPECT_EQ(r.stored(id).event.time, kNow - 100);

  crash.requested = true;
  crash.details = "dump two";
  ASSERT_EQ(**r.record(crash, kNow + 5), id);
  auto p = r.stored(id);
  EXPECT_TRUE(p.requested);
  EXPECT_EQ(p.event.details, "dump one");  // the stored report is kept, only marked
  EXPECT_EQ(r.files().size(), 1u);

  // The same id from another context, or another source, belongs to somebody else.
  Context other = make_context('e');
  ReportRequest foreign = r.crash_request(id, kNow, "", true, &other);
  auto refused = r.record(foreign);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Другой владелец отчёта");
  ReportRequest zep = r.crash_request(id, kNow);
  zep.source = "zep";
  EXPECT_EQ(r.record(zep).error().message, "Другой владелец отчёта");

  // A stored file that is not a report is an error, not a new report.
  const std::string broken_id(32, '9');
  r.dir.write("diagnostics/live/" + broken_id + ".json", "not json");
  ReportRequest broken = r.crash_request(broken_id, kNow);
  EXPECT_FALSE(r.record(broken));
}

TEST(RecordReport, AFailedRecordingLetsTheNextRepeatTryAgain) {
  Recorder r;
  // The report folder swapped for a link to another folder: nothing is written through it.
  const fs::path folder = r.client.report_folder, moved = r.dir.path() / "moved";
  fs::rename(folder, moved);
  fs::create_directory_symlink(moved, folder);
  auto refused = r.record(r.launcher_error("e"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Ссылки и junction не поддерживаются");
  EXPECT_TRUE(fs::is_empty(moved));

  fs::remove(folder);
  fs::rename(moved, folder);
  auto id = r.record(r.launcher_error("e"), kNow + 1);
  ASSERT_TRUE(id && *id);
  EXPECT_EQ(r.files().size(), 1u);
}

}  // namespace
}  // namespace tarnell::diagnostics
