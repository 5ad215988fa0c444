// Progress messages: the percentages, the null rules of the page format, and the rate limit of
// one callback on a clock of the test's own.

#include "session/progress.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/desk_override.hpp"
#include "common/temp_dir.hpp"
#include "session/page_desk_helpers.hpp"

namespace tarnell::session {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProgressPercent, SaturatesAndCaps) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  const std::tuple<std::uint64_t, std::uint64_t, std::uint64_t> cases[] = {
      {0, 0, 0},     {5, 0, 0},         {0, 10, 0},           {1, 3, 33},     {2, 3, 66},    {10, 10, 100},
      {11, 10, 100}, {kMax, kMax, 100}, {kMax / 2, kMax, 49}, {kMax, 1, 100}, {99, 100, 99},
  };
  for (auto [done, total, percent] : cases) EXPECT_EQ(progress_percent(done, total), percent) << done << "/" << total;
}

TEST(ProgressMessage, AllMembersWithNullsForAbsentAndNonFiniteValues) {
  client::TransferProgress p;
  p.phase = "download";
  p.done = 50;
  p.total = 200;
  p.speed = std::nan("");
  p.eta = std::numeric_limits<double>::infinity();
  p.elapsedSeconds = -std::numeric_limits<double>::infinity();
  p.fileDone = 7;
  p.fileTotal = 0;
  p.downloadTotal = 9;
  json data = progress_message_json(p);
  EXPECT_EQ(data.size(), 19u);
  EXPECT_TRUE(data["speed"].is_null());
  EXPECT_TRUE(data["eta"].is_null());
  EXPECT_TRUE(data["elapsedSeconds"].is_null());
  EXPECT_TRUE(data["file"].is_null());
  EXPECT_TRUE(data["downloadDone"].is_null());
  EXPECT_EQ(data["downloadTotal"], 9);
  EXPECT_EQ(data["percent"], 25);
  EXPECT_EQ(data["filePercent"], 0);
  EXPECT_EQ(data["transferId"], "");
  EXPECT_EQ(data["waitingForNetwork"], false);

  p.speed = 1.5;
  p.file = "system/l2.exe";
  p.fileTotal = 14;
  data = progress_message_json(p);
  EXPECT_EQ(data["speed"], 1.5);
  EXPECT_EQ(data["file"], "system/l2.exe");
  EXPECT_EQ(data["filePercent"], 50);
}

// The tray's status line through the launcher's session hooks and the page's messages, both
// recorded, on a clock of the test's own.
struct Recorder {
  Clock::time_point now = Clock::time_point{} + 1h;
  std::vector<json> sent;
  std::vector<std::string> tray;
  test::TempDir dir;
  Host host = test::desk_test_host(dir.path());
  ProgressCallback callback() {
    test::hooks_of(host).on.refresh_tray_progress =
        [this](const platform::App&, const Host&, const client::TransferProgress& p) { tray.push_back(p.phase); };
    test::DeskOverrides page;
    page.send = [this](std::string_view type, json data) {
      EXPECT_EQ(type, "progress");
      sent.push_back(std::move(data));
    };
    ProgressOutlets outlets;
    outlets.desk = test::override_desk(context::PageDesk{}, std::move(page));
    outlets.tray = ProgressOutlets::Tray{platform::App{}, host};
    outlets.now = [this] { return now; };
    return make_progress_callback(std::move(outlets));
  }
};

client::TransferProgress record(std::string phase, std::uint64_t done, std::uint64_t total) {
  client::TransferProgress p;
  p.phase = std::move(phase);
  p.done = done;
  p.total = total;
  return p;
}

TEST(ProgressCallback, OneMessagePerHundredMillisecondsWithinAnUnfinishedPhase) {
  Recorder r;
  auto cb = r.callback();
  struct Step {
    std::chrono::milliseconds after;
    const char* phase;
    std::uint64_t done, total;
    bool sent;
  };
  const Step steps[] = {
      {0ms, "copy", 1, 10, true},                                       // first record
      {50ms, "copy", 2, 10, false},                                     // too soon
      {49ms, "copy", 3, 10, false},                                     // 99 ms after the sent one
      {1ms, "copy", 4, 10, true},                                       // 100 ms
      {10ms, "download", 1, 10, true},                                  // a new phase
      {1ms, "download", 10, 10, true},                                  // the phase's last record
      {1ms, "download", 11, 10, true},                                  // done above total
      {1ms, "download", 5, 10, false}, {1ms, "Download", 5, 10, true},  // phases compare byte for byte
      {1ms, "Download", 0, 0, false},                                   // total not known yet: thinned as well
      {98ms, "Download", 0, 0, false}, {1ms, "Download", 0, 0, true},
  };
  std::size_t expected = 0;
  for (const auto& s : steps) {
    r.now += s.after;
    cb(record(s.phase, s.done, s.total));
    if (s.sent) ++expected;
    ASSERT_EQ(r.sent.size(), expected) << s.phase << " " << s.done << "/" << s.total;
    ASSERT_EQ(r.tray.size(), expected);  // a dropped record does not refresh the tray
  }
  EXPECT_EQ(r.sent.back()["percent"], 0);
}

TEST(ProgressCallback, ClonesShareOneLimitAndOperationsDoNot) {
  Recorder r;
  auto first = r.callback();
  auto clone = first;
  first(record("check", 1, 10));
  clone(record("check", 2, 10));
  EXPECT_EQ(r.sent.size(), 1u);
  auto second = r.callback();  // the next operation
  second(record("check", 3, 10));
  EXPECT_EQ(r.sent.size(), 2u);
}

}  // namespace
}  // namespace tarnell::session
