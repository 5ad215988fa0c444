#include "startup/tray_tasks.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"

namespace tarnell::startup {
namespace {

using namespace std::chrono_literals;

// A clock that answers at once: it allows `ticks` pauses and then ends the loop, and writes each
// pause into the shared log.
class FakeClock final : public TickClock {
 public:
  FakeClock(std::vector<std::string>& log, int ticks) : log_(log), left_(ticks) {}
  Task<bool> sleep(std::chrono::milliseconds pause) override {
    pauses.push_back(pause);
    log_.push_back("sleep");
    co_return left_-- > 0;
  }
  std::vector<std::chrono::milliseconds> pauses;

 private:
  std::vector<std::string>& log_;
  int left_;
};

// Steps that log their names; a step named in `failing` fails.
class Recorder final : public PeriodicSteps {
 public:
  explicit Recorder(std::vector<std::string>& log) : log(log) {}
  Task<Status> auto_update() override { return step("auto"); }
  Task<Status> stream_refresh() override { return step("stream"); }
  Task<Status> upload_reports() override { return step("upload"); }
  Task<Status> site_content() override { return step("content"); }
  Task<Status> site_retry() override { return step("retry"); }
  Task<Status> launcher_update_step() override { return step("launcher"); }
  void error_notice(Error e) override { notices.push_back(e.message); }

  std::vector<std::string>& log;
  std::vector<std::string> notices;
  std::vector<std::string> failing;

 private:
  Task<Status> step(std::string name) {
    log.push_back(name);
    for (const auto& f : failing)
      if (f == name) co_return fail("сбой " + name);
    co_return Status{};
  }
};

TEST(PeriodicTask, TickPlanCountsAfterTheIncrement) {
  struct Case {
    std::uint32_t counter;
    bool upload, retry, refresh;
  };
  // clang-format off
  const Case cases[] = {
      {1, false, false, false},   {9, false, false, false},          {10, true, true, false},
      {30, true, true, false},    {199, false, false, false},        {200, true, false, true},
      {210, true, true, false},   {400, true, false, true},          {0, true, false, true},
      {4294967290u, true, true, false}, {4294967295u, false, false, false}};
  // clang-format on
  for (const auto& c : cases) {
    SCOPED_TRACE(c.counter);
    EXPECT_EQ(plan_tick(c.counter).upload_reports, c.upload);
    EXPECT_EQ(plan_tick(c.counter).retry_site, c.retry);
    EXPECT_EQ(plan_tick(c.counter).refresh_and_update, c.refresh);
  }
}

TEST(PeriodicTask, FourHundredTicksRunTheirStepsInOrder) {
  Runtime rt(2);
  std::vector<std::string> log;
  Recorder rec(log);
  FakeClock clock(log, 400);
  rt.block_on(run_periodic_loop(rec, clock));

  // The automatic update at once, then each tick after its pause: stream refresh, every 10th the
  // upload and, where no content refresh follows, the retry of failed site documents, every
  // 200th the content refresh, launcher-update step and automatic update after it.
  std::vector<std::string> want = {"auto"};
  for (int tick = 1; tick <= 400; ++tick) {
    want.push_back("sleep");
    want.push_back("stream");
    if (tick % 10 == 0) want.push_back("upload");
    if (tick % 10 == 0 && tick % 200 != 0) want.push_back("retry");
    if (tick % 200 == 0) want.insert(want.end(), {"content", "launcher", "auto"});
  }
  want.push_back("sleep");  // the clock's answer that ends the loop
  EXPECT_EQ(rec.log, want);
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "upload"), 40);
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "retry"), 38);
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "auto"), 3);
  ASSERT_EQ(clock.pauses.size(), 401u);
  for (auto pause : clock.pauses) EXPECT_EQ(pause, 3000ms);
  EXPECT_TRUE(rec.notices.empty());
}

TEST(PeriodicTask, OnlyTheAutomaticUpdateReportsItsErrors) {
  Runtime rt(2);
  std::vector<std::string> log;
  Recorder rec(log);
  rec.failing = {"auto", "stream", "upload", "content", "retry", "launcher"};
  FakeClock clock(log, 200);
  rt.block_on(run_periodic_loop(rec, clock));
  // Failing steps never stop the loop: all 200 ticks ran.
  EXPECT_EQ(std::count(rec.log.begin(), rec.log.end(), "stream"), 200);
  EXPECT_EQ(rec.notices, (std::vector<std::string>{"сбой auto", "сбой auto"}));
}

TEST(ShowEvent, EachSignalBringsTheWindowForwardOnce) {
  Runtime rt(2);
  std::vector<std::string> log;
  FakeClock clock(log, 6);
  std::vector<bool> signals = {false, true, false, true, true, false};
  std::size_t tested = 0;
  int shown = 0;
  rt.block_on(watch_show_event(
      clock, [&] { return signals.at(tested++); }, [&] { ++shown; }));
  EXPECT_EQ(tested, 6u);
  EXPECT_EQ(shown, 3);
  // The first test comes after the first pause, never before it.
  ASSERT_EQ(clock.pauses.size(), 7u);
  for (auto pause : clock.pauses) EXPECT_EQ(pause, 500ms);
}

TEST(TrayMenu, ItemsAndTheirActions) {
  struct Case {
    const char* item;
    bool paused;
    TrayActionKind kind;
    const char* command;
  };
  const Case cases[] = {
      {"show", false, TrayActionKind::show, ""},
      {"play", false, TrayActionKind::command, "play"},
      {"play", true, TrayActionKind::command, "play"},
      {"download", true, TrayActionKind::command, "update"},
      {"download", false, TrayActionKind::command, "pause"},
      {"reset", false, TrayActionKind::demo_reset, ""},
      {"quit", false, TrayActionKind::quit, ""},
      {"status", false, TrayActionKind::none, ""},
      {"Show", false, TrayActionKind::none, ""},
      {"", false, TrayActionKind::none, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    auto action = tray_action(c.item, c.paused);
    EXPECT_EQ(action.kind, c.kind);
    EXPECT_EQ(action.command, c.command);
  }
}

TEST(FocusRefresh, OneRunsAndAtMostOneWaits) {
  Runtime rt(2);
  std::atomic<int> runs{0};
  std::vector<CancellationToken> gates(4);
  SingleFlight flight(rt.executor(), [&]() -> Task<void> {
    int n = runs.fetch_add(1);
    co_await gates.at(n).wait();
  });
  auto wait_for = [&](auto done) {
    while (!done()) std::this_thread::sleep_for(1ms);
  };

  flight.request();
  wait_for([&] { return runs.load() == 1; });
  for (int i = 0; i < 5; ++i) flight.request();  // one waits, the rest join it
  EXPECT_TRUE(flight.active());
  gates[0].cancel();
  wait_for([&] { return runs.load() == 2; });
  gates[1].cancel();
  wait_for([&] { return !flight.active(); });
  EXPECT_EQ(runs.load(), 2);

  // Idle again: the next request starts a new run at once.
  flight.request();
  wait_for([&] { return runs.load() == 3; });
  gates[2].cancel();
  wait_for([&] { return !flight.active(); });
  EXPECT_EQ(runs.load(), 3);
}

}  // namespace
}  // namespace tarnell::startup
