#include "startup/tray.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "session/live_errors.hpp"
#include "startup/main_desktop.hpp"

namespace tarnell::startup {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

session::Host tray_host(bool demo = false) {
  session::Host host;
  host.config.gameExecutable = "system/l2.exe";
  host.demo = demo;
  session::LauncherState st;
  st.settings = core::default_settings();
  host.state = std::make_shared<session::StateLock>(std::move(st));
  host.services = std::make_shared<session::SessionRuntime>();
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
  session::Host host = tray_host();
  host.config.accountUrl = "https://a.example/";
  host.config.personalRouting = true;
  host.state->with([](session::LauncherState& s) {
    s.settings.language = "ru";
    s.settings.gameFolder = "/games/t";
    s.settings.gameAccount = "bob";
    s.game_accounts = {"bob"};
    s.verified = true;
  });
  FakeSurface surface;
  refresh_tray(surface, host, std::nullopt);
  EXPECT_EQ(surface.order, (std::vector<std::string>{"show.text", "quit.text", "status.text", "play.text",
                                                     "play.enabled", "download.text", "download.enabled",
                                                     "tooltip"}));
  EXPECT_EQ(surface.texts["status"], "Клиент готов");
  EXPECT_EQ(surface.texts["show"], "Открыть лаунчер");
  EXPECT_TRUE(surface.enabled_["play"]);
  EXPECT_FALSE(surface.enabled_["download"]);
  EXPECT_EQ(surface.tooltip, "Tarnell: Launcher\nКлиент готов");

  host.state->with([](session::LauncherState& s) {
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
  std::vector<std::string> commands;
  std::vector<std::string> notices;
  int shown = 0, shown_main = 0, quits = 0;
  std::atomic<int> done{0};
};

void record_services(session::ServicesApi& api, Calls& calls, bool refuse) {
  api.handle_live_command = [&calls, refuse](const platform::App&, const session::Host&, json command) -> Task<Status> {
    {
      std::lock_guard lock(calls.mu);
      calls.commands.push_back(command.dump());
    }
    if (refuse) co_return session::refuse(session::LauncherErrorCode::Busy);
    co_return Status{};
  };
  api.handle_demo_command = [&calls](const platform::App&, const session::Host&, json command) -> Task<Status> {
    std::lock_guard lock(calls.mu);
    calls.commands.push_back("demo " + command.dump());
    co_return fail("dropped");
  };
}

// The desktop run's session hooks with a quit sequence that only counts.
void record_quits(const session::Host& host, Calls& calls, const asio::any_io_executor& executor) {
  session::SessionHooks hooks = desktop_session_hooks(make_desktop_host(session::clone_host(host)), executor);
  hooks.begin_quit = [&calls](const platform::App&) { ++calls.quits; };
  ASSERT_TRUE(session::install_session_hooks(*host.services, std::move(hooks)));
}

TrayHooks recording_hooks(Calls& calls) {
  TrayHooks hooks;
  hooks.show_main_window = [&calls] { ++calls.shown_main; };
  hooks.show_window = [&calls] {
    std::lock_guard lock(calls.mu);
    ++calls.shown;
    calls.done++;
  };
  hooks.error_notice = [&calls](Error e) {
    std::lock_guard lock(calls.mu);
    calls.notices.push_back(e.message);
  };
  return hooks;
}

void wait_until(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

TEST(TrayMenuEvent, ItemsStartTheirCommands) {
  Runtime rt(2);
  Calls calls;
  session::ServicesApi api;
  record_services(api, calls, false);
  session::Host host = tray_host();
  record_quits(host, calls, rt.executor());
  TrayMenuContext context{rt.executor(), &api, recording_hooks(calls)};

  on_tray_menu_event(platform::App(), host, "show", context);
  EXPECT_EQ(calls.shown_main, 1);
  on_tray_menu_event(platform::App(), host, "quit", context);
  EXPECT_EQ(calls.quits, 1);
  on_tray_menu_event(platform::App(), host, "status", context);

  on_tray_menu_event(platform::App(), host, "download", context);
  wait_until([&] { std::lock_guard l(calls.mu); return calls.commands.size() == 1; });
  host.state->with([](session::LauncherState& s) { s.paused = true; });
  on_tray_menu_event(platform::App(), host, "download", context);
  wait_until([&] { std::lock_guard l(calls.mu); return calls.commands.size() == 2; });
  on_tray_menu_event(platform::App(), host, "play", context);
  wait_until([&] { std::lock_guard l(calls.mu); return calls.commands.size() == 3; });
  on_tray_menu_event(platform::App(), host, "reset", context);
  wait_until([&] { std::lock_guard l(calls.mu); return calls.commands.size() == 4; });

  std::lock_guard lock(calls.mu);
  EXPECT_EQ(calls.commands, (std::vector<std::string>{R"({"command":"pause"})", R"({"command":"update"})",
                                                      R"({"command":"play"})", R"(demo {"command":"previewReset"})"}));
  // Successful commands and the dropped demonstration result send nothing.
  EXPECT_TRUE(calls.notices.empty());
  EXPECT_EQ(calls.shown, 0);
}

TEST(TrayMenuEvent, ARefusalBecomesANoticeAndShowsTheWindow) {
  Runtime rt(2);
  Calls calls;
  session::ServicesApi api;
  record_services(api, calls, true);
  session::Host host = tray_host();
  TrayMenuContext context{rt.executor(), &api, recording_hooks(calls)};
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
  session::ServicesApi api;  // nothing filled in
  session::Host host = tray_host();
  rt.block_on(run_tray_command(platform::App(), host, api, recording_hooks(calls), "play"));
  EXPECT_EQ(calls.notices,
            std::vector<std::string>{"Функция «play» ещё переносится в Native; демонстрационный ответ отключён"});
  EXPECT_EQ(calls.shown, 1);
}

class CountingClock final : public TickClock {
 public:
  explicit CountingClock(int ticks) : left_(ticks) {}
  Task<bool> sleep(std::chrono::milliseconds) override { co_return left_-- > 0; }

 private:
  int left_;
};

TEST(PeriodicTasks, CallTheSessionControllersEntryPoints) {
  Runtime rt(2);
  std::vector<std::string> calls;
  session::ServicesApi api;
  auto step = [&calls](std::string name) {
    return [&calls, name](const platform::App&, const session::Host&) -> Task<Status> {
      calls.push_back(name);
      co_return Status{};
    };
  };
  api.start_auto_update = step("auto");
  api.refresh_site_content = step("content");
  api.run_stream_command = [&calls](const platform::App&, const session::Host&, json command) -> Task<Status> {
    calls.push_back(command.dump());
    co_return Status{};
  };
  session::Host host = tray_host();
  platform::App app;
  // The upload pass is the session's own (its wiring is tested on the running program); here it
  // is only counted.
  PeriodicSteps steps = periodic_steps(app, host, api);
  steps.upload_reports = [&calls]() -> Task<Status> {
    calls.push_back("upload");
    co_return Status{};
  };
  CountingClock clock(10);
  rt.block_on(run_periodic_loop(std::move(steps), clock));
  ASSERT_EQ(calls.size(), 12u);
  EXPECT_EQ(calls.front(), "auto");
  EXPECT_EQ(calls[1], R"({"command":"streamRefresh"})");
  EXPECT_EQ(calls.back(), "upload");
}

TEST(PeriodicTasks, TheDemonstrationsStreamRefreshGoesToTheDemonstrationTwin) {
  Runtime rt(2);
  std::vector<std::string> calls;
  session::ServicesApi api;
  api.run_stream_command = [&calls](const platform::App&, const session::Host&, json command) -> Task<Status> {
    calls.push_back("live " + command.dump());
    co_return Status{};
  };
  api.handle_demo_command = [&calls](const platform::App&, const session::Host&, json command) -> Task<Status> {
    calls.push_back("demo " + command.dump());
    co_return Status{};
  };
  platform::App app;
  for (bool demo : {true, false}) {
    session::Host host = tray_host(demo);
    PeriodicSteps steps = periodic_steps(app, host, api);
    EXPECT_TRUE(rt.block_on(steps.stream_refresh()));
  }
  EXPECT_EQ(calls, (std::vector<std::string>{R"(demo {"command":"streamRefresh"})",
                                             R"(live {"command":"streamRefresh"})"}));
}

TEST(PeriodicTasks, StartAtMostOncePerRun) {
  Runtime rt(2);
  std::atomic<int> auto_updates{0};
  session::ServicesApi api;
  api.start_auto_update = [&auto_updates](const platform::App&, const session::Host&) -> Task<Status> {
    ++auto_updates;
    co_return Status{};
  };
  session::Host host = tray_host();
  session::Host copy = session::clone_host(host);
  EXPECT_TRUE(start_periodic_tasks_once(rt.executor(), platform::App(), host, api));
  EXPECT_FALSE(start_periodic_tasks_once(rt.executor(), platform::App(), copy, api));  // a reload's `ready`
  wait_until([&] { return auto_updates.load() == 1; });
  rt.shutdown();  // the task sleeps its first 3 seconds; the runtime's end takes it down
  EXPECT_EQ(auto_updates.load(), 1);
}

TEST(FocusRefreshOnHost, DemonstrationModeStartsNothing) {
  Runtime rt(2);
  std::atomic<int> refreshes{0};
  session::ServicesApi api;
  api.refresh_client_release = [&refreshes](const platform::App&, const session::Host&) -> Task<Status> {
    ++refreshes;
    co_return fail("ignored");
  };
  api.start_auto_update = [](const platform::App&, const session::Host&) -> Task<Status> { co_return Status{}; };

  FocusRefresh demo(rt.executor(), platform::App(), tray_host(true), api);
  demo.on_focus_gained();
  EXPECT_FALSE(demo.active());

  FocusRefresh live(rt.executor(), platform::App(), tray_host(false), api);
  live.on_focus_gained();
  wait_until([&] { return refreshes.load() == 1 && !live.active(); });
  EXPECT_EQ(refreshes.load(), 1);
}

}  // namespace
}  // namespace tarnell::startup
