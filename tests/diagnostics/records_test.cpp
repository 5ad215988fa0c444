/*
 * Checks the stored form of a diagnostic report and the folder that holds it. Hand-built JSON goes
 * through the parsers to show what is read and what is refused, then a filled record is written
 * and compared byte for byte with the expected text. The folder tests use a temporary directory:
 * one gives files set ages and looks at the order of the listing, the other stores the same name
 * twice and looks at what is left on disk. The tests share only constants and small helpers, so
 * they can run in any order.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/temp_dir.hpp"
#include "diagnostics/diagnostics_records.hpp"
#include "support/json_writer.hpp"

namespace tarnell::diagnostics {
namespace {

namespace fs = std::filesystem;

const std::string kId(32, 'a');

// Returns the event's members without the surrounding braces, so a caller can wrap them or append
// to them. Naming a member in `skip` leaves it out, either to test its absence or to supply
// another value: the test of the largest time skips "time" and adds its own at the end. The values
// are JSON text already, so the strings carry their own quotes.
std::string event_members(std::string_view skip = {}) {
  // clang-format off
  const std::pair<const char*, const char*> members[] = {
      {"id", "\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\""}, {"correlation", "\"bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\""},
      {"time", "1700000000"}, {"source", "\"launcher\""}, {"stage", "\"update\""}, {"code", "\"NATIVE_ERROR\""},
      {"message", "\"m\""}, {"details", "\"d\""}, {"launcher", "\"2.1.21\""}, {"client", "\"\""},
      {"protection", "\"\""}, {"os", "\"windows\""}, {"arch", "\"x86\""}, {"language", "\"ru\""}};
  // clang-format on
  std::string out;
  for (auto [name, value] : members) {
    if (name == skip) continue;
    // The comma goes before a member, and only when something is already written, so leaving out
    // the first or last one still gives valid JSON.
    if (!out.empty()) out += ',';
    out += std::string("\"") + name + "\":" + value;
  }
  return out;
}

// Files written in quick succession can get equal or nearly equal times, so an order by age is
// certain only when the times are set by hand.
void set_age(const fs::path& path, int seconds_ago) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

TEST(ReportRecords, ReadsPendingFilesByTheirRules) {
  const std::string event = "{" + event_members() + "}";
  struct Case {
    std::string text;
    bool ok;
    std::optional<std::uint64_t> owner;
    bool requested;
  };
  // The accepted rows show that members may come in any order, that an unknown member is passed
  // over, that a null owner equals a missing one, and that whitespace may surround the object.
  // Among the refused ones, 18446744073709551616 is 2^64, one more than the owner's type can hold;
  // a repeated event is refused even when both copies are equal; and an array is refused although
  // its values stand in the writer's order.
  const Case cases[] = {
      {"{\"event\":" + event + "}", true, std::nullopt, false},
      {"{\"extra\":[1,{\"x\":2}],\"event\":" + event + ",\"requested\":true,\"owner\":7}", true, 7, true},
      {" {\"owner\":null,\"event\":" + event + "}\n\t", true, std::nullopt, false},
      {"{\"event\":" + event + ",\"owner\":-1}", false, {}, false},
      {"{\"event\":" + event + ",\"owner\":1.5}", false, {}, false},
      {"{\"event\":" + event + ",\"owner\":18446744073709551616}", false, {}, false},
      {"{\"event\":" + event + ",\"requested\":\"yes\"}", false, {}, false},
      {"{\"event\":" + event + ",\"event\":" + event + "}", false, {}, false},
      {"{\"owner\":1}", false, {}, false},
      {"{\"event\":" + event + "} x", false, {}, false},
      {"[" + event + ",null,false]", false, {}, false},
      {"{\"event\":{" + event_members("details") + "}}", false, {}, false},
      {"{\"event\":[\"a\"]}", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto read = parse_pending_report(c.text);
    ASSERT_EQ(read.has_value(), c.ok) << (read ? "" : read.error().message);
    // A refused text leaves no value, so the field checks below must not be reached.
    if (!read) continue;
    EXPECT_EQ(read->owner, c.owner);
    EXPECT_EQ(read->requested, c.requested);
    EXPECT_EQ(read->event.id, kId);
    EXPECT_EQ(read->event.time, 1700000000u);
  }
  // The largest time reads; the callers judge it.
  auto far = parse_event_json("{" + event_members("time") + ",\"time\":18446744073709551615}");
  ASSERT_TRUE(far) << far.error().message;
  EXPECT_EQ(far->time, UINT64_MAX);
}

TEST(ReportRecords, WritesCompactJsonInTheFixedOrder) {
  Pending p;
  p.event.id = kId;
  p.event.correlation = std::string(32, 'b');
  p.event.time = 5;
  p.event.source = "client";
  p.event.message = "a \"q\" \\ \b\f\n\r\t\x01\x1f é";
  // Comparing the whole text fixes the member order and the lack of spaces, and shows that empty
  // strings, a null owner and a false flag are written out, not dropped.
  EXPECT_EQ(pending_report_json(p),
            "{\"event\":{\"id\":\"" + kId + "\",\"correlation\":\"" + std::string(32, 'b') +
                "\",\"time\":5,\"source\":\"client\",\"stage\":\"\",\"code\":\"\",\"message\":\"a \\\"q\\\" \\\\ "
                "\\b\\f\\n\\r\\t\\u0001\\u001f é\",\"details\":\"\",\"launcher\":\"\",\"client\":\"\","
                "\"protection\":\"\",\"os\":\"\",\"arch\":\"\",\"language\":\"\"},\"owner\":null,\"requested\":false}");
  // What is written reads back the same.
  auto back = parse_pending_report(pending_report_json(p));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->event.message, p.event.message);

  // A context read without accountId is written back with it, as null.
  auto context = parse_context_json(
      "{\"language\":\"ru\",\"os\":\"windows\",\"arch\":\"x86\",\"protection\":\"\",\"client\":\"\","
      "\"launcher\":\"2.1.21\",\"correlation\":\"" +
      std::string(32, 'c') + "\"}");
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_FALSE(context->accountId);
  std::string out = "{";
  out += "\"context\":";
  // The writer appends to the string it is given, so the text already in `out` stays in front of
  // the context.
  json::write(out, *context);  // as the launch state files write it
  out += "}";
  EXPECT_EQ(out, "{\"context\":{\"correlation\":\"" + std::string(32, 'c') +
                     "\",\"launcher\":\"2.1.21\",\"client\":\"\",\"protection\":\"\",\"os\":\"windows\","
                     "\"arch\":\"x86\",\"language\":\"ru\",\"accountId\":null}}");
  // The largest unsigned 64-bit value: going through a signed integer or a double would change its
  // digits.
  context->accountId = 18446744073709551615u;
  out.clear();
  out += "\"context\":";
  json::write(out, *context);
  EXPECT_NE(out.find("\"accountId\":18446744073709551615}"), std::string::npos);
  EXPECT_FALSE(parse_context_json("{\"correlation\":\"x\"}"));
}

TEST(ReportFolder, ListsOnlyReportFilesOldestFirst) {
  test::TempDir dir;
  EXPECT_EQ(report_folder_path(dir.path(), "pts"), dir.path() / "diagnostics" / "pts");
  const fs::path folder = dir.path() / "diagnostics" / "live";
  fs::create_directories(folder);
  const std::string t1 = std::string(32, '1') + ".json", t2 = std::string(32, '2') + ".json",
                    t3 = std::string(32, '3') + ".json";
  for (const auto& name : {t1, t2, t3}) dir.write("diagnostics/live/" + name, "{}");
  // The ages disagree with the names on purpose: sorting by name would give t1, t2, t3, but oldest
  // first gives t2 (300), t1 (200), t3 (100).
  set_age(folder / t1, 200);
  set_age(folder / t2, 300);
  set_age(folder / t3, 100);
  // Names that are no report files, and a link with a report's name.
  for (const std::string& name :
       {std::string(32, 'A') + ".json", std::string(31, 'a') + ".json",
        std::string("notahexword-notahexword-notahexwo.json"), t1 + "." + std::string(32, 'f') + ".tmp",
        std::string("retry.json"), std::string(32, 'a') + ".JSON"})
    dir.write("diagnostics/live/" + name, "{}");
  // The name is valid and the target is a real report, so only a check of the entry itself,
  // without following the link, can leave it out.
  fs::create_symlink(folder / t1, folder / (std::string(32, 'e') + ".json"));
  fs::create_directory(dir.path() / "elsewhere");

  auto listed = list_pending_reports(folder);
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0], folder / t2);
  EXPECT_EQ((*listed)[1], folder / t1);
  EXPECT_EQ((*listed)[2], folder / t3);

  // A folder that is missing, or a link, is an error and no partial list.
  EXPECT_FALSE(list_pending_reports(dir.path() / "missing"));
  fs::create_directory_symlink(folder, dir.path() / "linked");
  EXPECT_FALSE(list_pending_reports(dir.path() / "linked"));
}

TEST(ReportFolder, StoresAFileWholeThroughATemporarySibling) {
  test::TempDir dir;
  Pending p;
  p.event.id = kId;
  p.requested = true;
  p.owner = 9;
  ASSERT_TRUE(store_pending_report(dir.path(), kId + ".json", p));
  EXPECT_EQ(dir.read(kId + ".json"), pending_report_json(p));
  p.requested = false;
  // The second store finds the name taken and must replace the file; the read below then sees the
  // cleared flag and the unchanged owner.
  ASSERT_TRUE(store_pending_report(dir.path(), kId + ".json", p));
  auto back = parse_pending_report(dir.read(kId + ".json"));
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->requested);
  EXPECT_EQ(back->owner, 9u);
  int files = 0;
  for (auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  // The bool adds one for each regular file, so a temporary file left by either store would make
  // this 2.
  EXPECT_EQ(files, 1);
  // The name must be a plain file name: this one would step out of the folder.
  EXPECT_FALSE(store_pending_report(dir.path(), "../x.json", p));
}

}  // namespace
}  // namespace tarnell::diagnostics
