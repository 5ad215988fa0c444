/*
 * Runs the launcher's background work as coroutines: a loop of periodic steps, a watch for the
 * show signal, the tray's commands and the refresh on focus. The two loops get their pauses from a
 * TickClock and end when it answers false, and the periodic one reaches the session functions
 * through PeriodicSteps. SingleFlight keeps requests that arrive during a run from starting the
 * same work side by side.
 */
#include "startup/tray_tasks.hpp"

#include <exception>
#include <utility>

#include "core/messages.hpp"
#include "session/live_account.hpp"
#include "session/live_client_release.hpp"
#include "session/live_stream_commands.hpp"
#include "session/router.hpp"
#include "webhost/launcher_update_step.hpp"

namespace tarnell::startup {
namespace {

nlohmann::json command_object(std::string_view name) {
  nlohmann::json command = nlohmann::json::object();
  command["command"] = name;
  return command;
}

}  // namespace

Task<bool> SteadyTickClock::sleep(std::chrono::milliseconds pause) {
  // A wait that fails, as on cancellation of `stop_`, becomes false and so ends the loop that
  // asked.
  auto slept = co_await sleep_for(pause, stop_);
  co_return slept.has_value();
}

TickPlan plan_tick(std::uint32_t counter) {
  // Tick 10 uploads reports and retries the site; tick 200 uploads and refreshes, and the retry is
  // left out because the content is fetched anyway.
  const bool refresh = counter % kContentRefreshEvery == 0;
  return TickPlan{.upload_reports = counter % kReportUploadEvery == 0,
                  .retry_site = counter % kSiteRetryEvery == 0 && !refresh,
                  .refresh_and_update = refresh};
}

Task<void> run_periodic_loop(PeriodicSteps& steps, TickClock& clock) {
  // A failed first update is only reported; the loop starts all the same.
  if (auto started = co_await steps.auto_update(); !started) steps.error_notice(std::move(started).error());
  std::uint32_t counter = 0;
  for (;;) {
    bool go_on = co_await clock.sleep(kPeriodicInterval);
    if (!go_on) break;
    (void)co_await steps.stream_refresh();
    // Counting before planning makes the first plan that of tick 1; 0 would match every period and
    // run all the steps at once.
    ++counter;  // wraps, as a 32-bit counter does
    TickPlan plan = plan_tick(counter);
    if (plan.upload_reports) (void)co_await steps.upload_reports();
    if (plan.retry_site) (void)co_await steps.site_retry();
    if (plan.refresh_and_update) {
      (void)co_await steps.site_content();
      (void)co_await steps.launcher_update_step();
      if (auto updated = co_await steps.auto_update(); !updated) steps.error_notice(std::move(updated).error());
    }
  }
}

Task<Status> SessionPeriodicSteps::auto_update() { return session::start_auto_update(app_, host_); }

Task<Status> SessionPeriodicSteps::stream_refresh() {
  return session::run_command(app_, host_, context::page_outlet(app_, host_), command_object("streamRefresh"));
}

Task<Status> SessionPeriodicSteps::upload_reports() {
  return session::upload_pending_reports(context::clone_host(host_));
}

Task<Status> SessionPeriodicSteps::site_content() {
  return session::refresh_site_content(app_, context::clone_host(host_));
}

Task<Status> SessionPeriodicSteps::site_retry() {
  return session::retry_failed_site_documents(app_, context::clone_host(host_));
}

Task<Status> SessionPeriodicSteps::launcher_update_step() { return webhost::run_launcher_update_step(app_, host_); }

void SessionPeriodicSteps::error_notice(Error error) { core::emit_error_notice(app_, std::move(error)); }

Task<void> run_periodic_tasks(platform::App app, const context::Host& host, TickClock& clock) {
  // `steps` keeps references: `app` is this coroutine's own copy and lives as long as the loop,
  // while `host` is the caller's to keep alive.
  SessionPeriodicSteps steps(app, host);
  co_await run_periodic_loop(steps, clock);
}

// Both functions are taken by value so that they live in the coroutine's frame across the pauses.
Task<void> watch_show_event(TickClock& clock, std::function<bool()> test_signal,
                            std::function<void()> show_main_window) {
  for (;;) {
    bool go_on = co_await clock.sleep(kShowEventInterval);
    if (!go_on) break;
    if (test_signal()) show_main_window();
  }
}

TrayAction tray_action(std::string_view item_id, bool paused) {
  if (item_id == "show") return {TrayActionKind::show, {}};
  if (item_id == "play") return {TrayActionKind::command, "play"};
  // The caller passes the current paused state, so one menu item both pauses and resumes. An id
  // not listed here, such as "status", gives the kind none.
  if (item_id == "download") return {TrayActionKind::command, paused ? "update" : "pause"};
  if (item_id == "reset") return {TrayActionKind::demo_reset, {}};
  if (item_id == "quit") return {TrayActionKind::quit, {}};
  return {};
}

TrayHooks TrayHooks::for_app(const platform::App& app, std::function<void()> show_main_window) {
  TrayHooks hooks;
  hooks.show_main_window = std::move(show_main_window);
  hooks.show_window = [app] {
    // The window is looked up at each call through a copied handle; when there is none, nothing
    // happens.
    if (auto window = app.get_window(core::kMainWindowLabel)) (void)window->show();
  };
  hooks.error_notice = [app](Error e) { core::emit_error_notice(app, std::move(e)); };
  return hooks;
}

Task<void> run_tray_command(platform::App app, const context::Host& host, TrayHooks hooks, std::string name) {
  // The tray's commands are forwarded ones, whose bodies reach the page through the run's outlet
  // themselves: the router's desk stays empty.
  auto done = co_await session::run_command(app, host, context::PageDesk{}, command_object(name));
  if (done) co_return;
  // Both hooks may be empty, and calling an empty std::function would throw.
  if (hooks.error_notice) hooks.error_notice(std::move(done).error());
  if (hooks.show_window) hooks.show_window();
}

Task<void> run_tray_demo_reset(platform::App app, const context::Host& host) {
  (void)co_await session::run_command(app, host, context::PageDesk{}, command_object("previewReset"));
}

SingleFlight::SingleFlight(asio::any_io_executor executor, Work work)
    : executor_(std::move(executor)), work_(std::move(work)), state_(std::make_shared<State>()) {}

void SingleFlight::request() {
  {
    std::lock_guard lock(state_->mu);
    // The flag does not count: three requests during one run lead to one more run.
    if (state_->running) {
      state_->waiting = true;
      return;
    }
    // Set under the lock before the spawn, so a second thread cannot start another drain in
    // between.
    state_->running = true;
  }
  // An exception escaping a background task ends the program, as on the runtime's own spawn.
  asio::co_spawn(executor_, drain(state_, work_), [](std::exception_ptr error) {
    if (error) std::terminate();
  });
}

bool SingleFlight::active() const {
  std::lock_guard lock(state_->mu);
  // This covers a waiting request too, since `waiting` is set only while `running` is true.
  return state_->running;
}

// Takes the state and the work by value, so a run under way does not depend on the SingleFlight
// object that started it.
Task<void> SingleFlight::drain(std::shared_ptr<State> state, Work work) {
  for (;;) {
    co_await work();
    // Locked only after the work, never across a suspension. Testing `waiting` and clearing
    // `running` under one lock means a request is either seen here or starts a new drain; none is
    // lost.
    std::lock_guard lock(state->mu);
    if (!state->waiting) {
      state->running = false;
      co_return;
    }
    state->waiting = false;
  }
}

Task<void> run_focus_refresh(platform::App app, const context::Host& host, std::function<void(Error)> error_notice) {
  (void)co_await session::refresh_client_release(app, host);
  // Runs even when the release refresh before it failed.
  auto updated = co_await session::start_auto_update(app, host);
  if (!updated && error_notice) error_notice(std::move(updated).error());
}

}  // namespace tarnell::startup
