#include "startup/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/adjustable_hooks.hpp"
#include "common/desk_override.hpp"
#include "common/temp_dir.hpp"
#include "context/launcher_errors.hpp"
#include "session/router.hpp"
#include "context/session_hooks.hpp"
#include "startup/main_desktop.hpp"

namespace tarnell::startup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

context::Host tray_host(bool demo = false) {
  context::Host host;
  host.config.gameExecutable = "system/l2.exe";
  host.demo = demo;
  context::LauncherState st;
  st.settings = core::default_settings();
  host.state = std::make_shared<context::StateLock>(std::move(st));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  return host;
}

class FakeSurface final : public TraySurface {
 public:
  void set_item_text(std::string_view id, std::string text) override {
    order.push_back(std::string(id) + ".text");
    texts[std::string(id)] = std::move(text);
  }
  void set_item_enabled(std::string_view id, bool enabled) override {
    order.push_back(std::string(id) + ".enabled");
    enabled_[std::string(id)] = enabled;
  }
  void set_tooltip(std::string text) override {
    order.push_back("tooltip");
    tooltip = std::move(text);
  }
  std::vector<std::string> order;
  std::map<std::string, std::string> texts;
  std::map<std::string, bool> enabled_;
  std::string tooltip;
};

TEST(TrayRefresh, FromTheRunningState) {
  context::Host host = tray_host();
  host.config.accountUrl = "https://a.example/";
  host.config.personalRouting = true;
  host.state->with([](context::LauncherState& s) {
    s.settings.language = "ru";
    s.settings.gameFolder = "/games/t";
    s.settings.gameAccount = "bob";
    s.game_accounts = {"bob"};
    s.verified = true;
  });
  FakeSurface surface;
  refresh_tray(surface, host, std::nullopt);
  EXPECT_EQ(surface.order, (std::vector<std::string>{"show.text", "quit.text", "status.text", "play.text",
                                                     "play.enabled", "download.text", "download.enabled", "tooltip"}));
  EXPECT_EQ(surface.texts["status"], "Клиент готов");
  EXPECT_EQ(surface.texts["show"], "Открыть лаунчер");
  EXPECT_TRUE(surface.enabled_["play"]);
  EXPECT_FALSE(surface.enabled_["download"]);
  EXPECT_EQ(surface.tooltip, "Tarnell: Launcher\nКлиент готов");

  host.state->with([](context::LauncherState& s) {
    s.busy = true;
    s.running_games = {{"bob", 1}};
  });
  refresh_tray(surface, host, TrayProgress{"download", 50, 200, false});
  EXPECT_EQ(surface.texts["status"], "Загрузка клиента · 25%");
  EXPECT_FALSE(surface.enabled_["play"]);
  EXPECT_TRUE(surface.enabled_["download"]);

  // No surface registered with the shell: nothing happens.
  refresh_tray(platform::App(), host, std::nullopt);
}

struct Calls {
  std::mutex mu;
  std::vector<std::string> notices;
  std::vector<std::pair<std::string, json>> page;  // page messages of the run's outlet
  int shown = 0, shown_main = 0, quits = 0, outlets = 0;
  std::atomic<int> done{0};
};

// The desktop run's session hooks over a page outlet that records, and a quit sequence that only
// counts.
void record_run(const context::Host& host, Calls& calls, const asio::any_io_executor& executor) {
  auto hooks = std::make_shared<test::AdjustableHooks>(
      test::AdjustableHooks::of(desktop_session_hooks(make_desktop_host(context::clone_host(host)), executor)));
  hooks->on.begin_quit = [&calls](const platform::App&) { ++calls.quits; };
  hooks->on.page_desk = [&calls](const platform::App&) {
    {
      std::lock_guard lock(calls.mu);
      ++calls.outlets;
    }
    test::DeskOverrides recorded;
    recorded.send = [&calls](std::string_view type, json data) {
      std::lock_guard lock(calls.mu);
      calls.page.emplace_back(std::string(type), std::move(data));
    };
    recorded.emit_state = [&calls](const context::Host&) {
      std::lock_guard lock(calls.mu);
      calls.page.emplace_back("state", nullptr);
    };
    return test::override_desk(context::PageDesk{}, std::move(recorded));
  };
  ASSERT_TRUE(context::install_session_hooks(*host.services, std::move(hooks)));
}

TrayHooks recording_hooks(Calls& calls) {
  TrayHooks hooks;
  hooks.show_main_window = [&calls] { ++calls.shown_main; };
  hooks.show_window = [&calls] {
    std::lock_guard lock(calls.mu);
    ++calls.shown;
  };
  hooks.error_notice = [&calls](Error e) {
    std::lock_guard lock(calls.mu);
    calls.notices.push_back(e.message);
    calls.done++;
  };
  return hooks;
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

// Each item runs its own command, told apart by what the live controller does with it here.
TEST(TrayMenuEvent, ItemsStartTheirCommands) {
  test::TempDir dir;
  Runtime rt(2);
  Calls calls;
  context::Host host = tray_host();
  host.data_folder = dir / "data";
  std::filesystem::create_directories(host.data_folder);
  host.settings_file = "settings.json";
  record_run(host, calls, rt.executor());
  TrayMenuContext context{rt.executor(), recording_hooks(calls)};

  on_tray_menu_event(platform::App(), host, "show", context);
  EXPECT_EQ(calls.shown_main, 1);
  on_tray_menu_event(platform::App(), host, "quit", context);
  EXPECT_EQ(calls.quits, 1);
  on_tray_menu_event(platform::App(), host, "status", context);

  // "download" while an update runs: its pause interrupts the running operation.
  CancellationToken running;
  host.services->current_operation_slot.set(running);
  host.services->cancel_or_pause = true;
  on_tray_menu_event(platform::App(), host, "download", context);
  wait_until([&] { return running.is_cancelled(); });
  EXPECT_FALSE(host.services->cancel_or_pause.load()) << "a pause, not a cancel";
  host.services->current_operation_slot.set(std::nullopt);

  // "download" while paused: the update, which without a client channel ends in its notice.
  host.state->with([](context::LauncherState& s) { s.paused = true; });
  on_tray_menu_event(platform::App(), host, "download", context);
  wait_until([&] { return calls.done.load() == 1; });
  // "play" while an operation holds the launcher: the start's refusal.
  host.state->with([](context::LauncherState& s) { s.busy = true; });
  on_tray_menu_event(platform::App(), host, "play", context);
  wait_until([&] { return calls.done.load() == 2; });
  host.state->with([](context::LauncherState& s) { s.busy = false; });

  // "reset", an item of the demonstration's menu only: its reset, whose result is dropped.
  host.demo = true;
  host.state->with([](context::LauncherState& s) { s.settings.language = "en"; });
  on_tray_menu_event(platform::App(), host, "reset", context);
  wait_until([&] { return host.demo_stop->load(); });
  wait_until([&] {
    std::lock_guard lock(calls.mu);
    // The reset ends with the stream view's start.
    return !calls.page.empty() && calls.page.back().first == "streamState";
  });
  EXPECT_EQ(host.state->with([](context::LauncherState& s) { return s.settings.language; }),
            core::default_settings().language);

  std::lock_guard lock(calls.mu);
  ASSERT_EQ(calls.notices.size(), 2u);
  EXPECT_NE(calls.notices[0], calls.notices[1]);
  EXPECT_EQ(calls.notices[1], "Дождитесь завершения операции");
  // The interrupted pause and the dropped demonstration result send no notice; each refusal
  // brought the window into view.
  EXPECT_EQ(calls.shown, 2);
}

TEST(TrayMenuEvent, ARefusalBecomesANoticeAndShowsTheWindow) {
  Runtime rt(2);
  Calls calls;
  context::Host host = tray_host();
  record_run(host, calls, rt.executor());
  host.state->with([](context::LauncherState& s) { s.busy = true; });
  TrayMenuContext context{rt.executor(), recording_hooks(calls)};
  on_tray_menu_event(platform::App(), host, "play", context);
  wait_until([&] { return calls.done.load() == 1; });
  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.notices, std::vector<std::string>{"Дождитесь завершения операции"});
  EXPECT_EQ(calls.shown, 1);
  EXPECT_EQ(calls.shown_main, 0);  // shown only: no unminimize, no focus
}

TEST(TrayMenuEvent, ACommandOutsideTheLiveTableIsItsRefusal) {
  Runtime rt(2);
  Calls calls;
  context::Host host = tray_host();
  rt.block_on(run_tray_command(platform::App(), host, recording_hooks(calls), "previewReset"));
  EXPECT_EQ(calls.notices, std::vector<std::string>{session::live_command_refusal("previewReset").message});
  EXPECT_EQ(calls.shown, 1);
}

class CountingClock final : public TickClock {
 public:
  explicit CountingClock(int ticks) : left_(ticks) {}
  Task<bool> sleep(std::chrono::milliseconds) override { co_return left_-- > 0; }

 private:
  int left_;
};

// The live stream view without a stream address, as the stream commands send it.
const json kStreamNotConfigured = json::parse(R"({"configured":false,"devices":[],"pending":[],"windows":[]})");

// The session's steps with the upload pass and the automatic update's notice counted in `run`.
class CountedSteps final : public SessionPeriodicSteps {
 public:
  CountedSteps(const platform::App& app, const context::Host& host, std::vector<std::string>& run)
      : SessionPeriodicSteps(app, host), run_(run) {}
  Task<Status> upload_reports() override {
    run_.push_back("upload");
    co_return Status{};
  }
  void error_notice(Error) override { run_.push_back("auto"); }

 private:
  std::vector<std::string>& run_;
};

TEST(PeriodicTasks, CallTheSessionControllersEntryPoints) {
  Runtime rt(2);
  Calls calls;
  context::Host host = tray_host();
  record_run(host, calls, rt.executor());
  // The automatic update wants to run: it starts the update, which ends in its error here.
  host.state->with([](context::LauncherState& s) {
    s.settings.autoUpdate = true;
    s.settings.gameFolder = "/games/t";
    s.release_pointer = json::object();
  });
  platform::App app;
  // The upload pass is the session's own (its wiring is tested on the running program); here it
  // is only counted, and so is the automatic update's notice.
  std::vector<std::string> steps_run;
  CountedSteps steps(app, host, steps_run);
  CountingClock clock(10);
  rt.block_on(run_periodic_loop(steps, clock));
  std::lock_guard lock(calls.mu);
  for (const auto& [type, data] : calls.page)
    if (type == "streamState") steps_run.push_back(data.dump());
  ASSERT_EQ(steps_run.size(), 12u);
  EXPECT_EQ(steps_run.front(), "auto");
  EXPECT_EQ(steps_run[1], "upload");  // the tenth tick, after its stream refresh
  EXPECT_EQ(steps_run[2], kStreamNotConfigured.dump());
  EXPECT_EQ(std::count(steps_run.begin(), steps_run.end(), kStreamNotConfigured.dump()), 10);
}

// The page's `ready` starts it once per run (the session's ready tests count the starts).
TEST(PeriodicTasks, TheStartRunsTheAutomaticUpdateAtOnce) {
  Runtime rt(2);
  Calls calls;
  context::Host host = tray_host();
  record_run(host, calls, rt.executor());
  // The automatic update wants to run: each start of it takes the run's page outlet once.
  host.state->with([](context::LauncherState& s) {
    s.settings.autoUpdate = true;
    s.settings.gameFolder = "/games/t";
    s.release_pointer = json::object();
  });
  start_periodic_tasks(rt.executor(), platform::App(), host);
  auto outlets = [&] {
    std::lock_guard lock(calls.mu);
    return calls.outlets;
  };
  wait_until([&] { return outlets() == 1; });
  rt.shutdown();  // the task sleeps its first 3 seconds; the runtime's end takes it down
  EXPECT_EQ(outlets(), 1);
}

TEST(FocusRefreshOnHost, DemonstrationModeStartsNothing) {
  Runtime rt(2);
  // The release refresh takes its check time first; the release source it then asks is a closed
  // loopback port.
  auto checked = [](const context::Host& host) { return host.services->release_check_time.get().has_value(); };
  context::Host demo_host = tray_host(true);
  demo_host.config.releaseUrl = "https://127.0.0.1:9/client/latest.json";
  FocusRefresh demo(rt.executor(), platform::App(), context::clone_host(demo_host));
  demo.on_focus_gained();
  EXPECT_FALSE(demo.active());

  context::Host live_host = tray_host(false);
  live_host.config.releaseUrl = "https://127.0.0.1:9/client/latest.json";
  FocusRefresh live(rt.executor(), platform::App(), context::clone_host(live_host));
  live.on_focus_gained();
  wait_until([&] { return checked(live_host) && !live.active(); });
  EXPECT_FALSE(checked(demo_host));
}

}  // namespace
}  // namespace tarnell::startup
