#pragma once
// What the desktop launcher does without being asked by the page: the tray menu's item actions,
// the watcher that brings the window forward when a second copy starts, the periodic background
// task and the refresh that a window focus starts. The operations themselves belong to the
// session controller, called directly; this module fixes which run, in which order, how often,
// and what becomes of their results.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "context/launcher_context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::chrono::milliseconds kPeriodicInterval{3000};
inline constexpr std::chrono::milliseconds kShowEventInterval{500};
inline constexpr std::uint32_t kReportUploadEvery = 10;     // ticks: 30 seconds
inline constexpr std::uint32_t kSiteRetryEvery = 10;        // ticks: 30 seconds
inline constexpr std::uint32_t kContentRefreshEvery = 200;  // ticks: 10 minutes

// ---- Time ------------------------------------------------------------------------------------

// The pauses of the background loops. A test clock answers at once and ends a loop by answering
// false.
class TickClock {
 public:
  virtual ~TickClock() = default;
  // Waits `pause`; false ends the loop that asked.
  virtual Task<bool> sleep(std::chrono::milliseconds pause) = 0;
};

// Real time on the async runtime's timers; the loops end when `stop` is cancelled (the process's
// end otherwise).
class SteadyTickClock final : public TickClock {
 public:
  explicit SteadyTickClock(CancellationToken stop = {}) : stop_(std::move(stop)) {}
  Task<bool> sleep(std::chrono::milliseconds pause) override;

 private:
  CancellationToken stop_;
};

// ---- Periodic task ---------------------------------------------------------------------------

// What one tick runs besides the stream refresh, by the tick counter after its increment.
struct TickPlan {
  bool upload_reports = false;      // every 10th tick
  bool retry_site = false;          // every 10th tick that refreshes no content: failed site documents again
  bool refresh_and_update = false;  // every 200th: site content, launcher-update step, automatic update
};
TickPlan plan_tick(std::uint32_t counter);

// The steps of the periodic task, each awaited before the next.
class PeriodicSteps {
 public:
  virtual ~PeriodicSteps() = default;
  virtual Task<Status> auto_update() = 0;
  virtual Task<Status> stream_refresh() = 0;
  virtual Task<Status> upload_reports() = 0;
  virtual Task<Status> site_content() = 0;
  // The site documents whose last fetch failed, fetched again.
  virtual Task<Status> site_retry() = 0;
  virtual Task<Status> launcher_update_step() = 0;
  // Receives the errors of the automatic update (every other step's error is dropped).
  virtual void error_notice(Error error) = 0;
};

// Runs the automatic update at once, then ticks: pause 3 s, stream refresh, every 10th tick the
// report upload and (unless the content is refreshed on that tick) the site documents whose
// fetch failed, every 200th tick the content refresh, the launcher-update step and the
// automatic update. A slow step delays the following ticks and never overlaps them. Runs until
// the clock ends it.
Task<void> run_periodic_loop(PeriodicSteps& steps, TickClock& clock);

// The steps of the periodic task over the session controller: its automatic update, the stream
// refresh, the report upload pass, the content refresh and its retry of failed site documents,
// and the launcher-update step; the automatic update's error goes to the page as a notice.
// `app` and `host` must outlive it. (The demonstration starts no periodic task: its page asks
// for the stream view itself.)
class SessionPeriodicSteps : public PeriodicSteps {
 public:
  SessionPeriodicSteps(const platform::App& app, const context::Host& host) : app_(app), host_(host) {}
  Task<Status> auto_update() override;
  Task<Status> stream_refresh() override;
  Task<Status> upload_reports() override;
  Task<Status> site_content() override;
  Task<Status> site_retry() override;
  Task<Status> launcher_update_step() override;
  void error_notice(Error error) override;

 private:
  const platform::App& app_;
  const context::Host& host_;
};

// The periodic task of a desktop run over the session controller's entry points; started once
// per run on the page's first `ready`. `host` must outlive the task.
Task<void> run_periodic_tasks(platform::App app, const context::Host& host, TickClock& clock);

// ---- Show event ------------------------------------------------------------------------------

// Every 500 ms tests the single-instance show event without waiting (`test_signal` consumes a
// signal) and brings the window forward once per signal. The first test comes 500 ms after the
// start. Runs until the clock ends it.
Task<void> watch_show_event(TickClock& clock, std::function<bool()> test_signal,
                            std::function<void()> show_main_window);

// ---- Tray menu -------------------------------------------------------------------------------

// What a tray item does. "download" is the command "update" while paused, else "pause".
enum class TrayActionKind { none, show, command, demo_reset, quit };
struct TrayAction {
  TrayActionKind kind = TrayActionKind::none;
  std::string command;  // with `command`: "play", "update" or "pause"
};
TrayAction tray_action(std::string_view item_id, bool paused);

// What the tray's actions need of the window and the page.
struct TrayHooks {
  std::function<void()> show_main_window;   // show, unminimize, maximize when recorded, focus
  std::function<void()> show_window;        // show only
  std::function<void(Error)> error_notice;  // an error notice to the page
  // The page's notice sender and the main window's plain show over `app`; `show_main_window` is the
  // window module's.
  static TrayHooks for_app(const platform::App& app, std::function<void()> show_main_window);
};

// Runs {"command": name} with the live command handler; an error goes to the page as a notice
// and brings the hidden window into view (show only).
Task<void> run_tray_command(platform::App app, const context::Host& host, TrayHooks hooks, std::string name);

// Runs {"command": "previewReset"} with the demonstration handler; its result is dropped.
Task<void> run_tray_demo_reset(platform::App app, const context::Host& host);

// ---- Focus gain ------------------------------------------------------------------------------

// Runs a refresh one at a time: a request while one runs leaves at most one waiting behind it,
// and any further requests join the waiting one. Safe from any thread.
class SingleFlight {
 public:
  using Work = std::function<Task<void>()>;
  SingleFlight(asio::any_io_executor executor, Work work);
  // Starts the work, or marks it to run once more after the running one.
  void request();
  // True while a run is in progress or waiting.
  bool active() const;

 private:
  struct State {
    std::mutex mu;
    bool running = false;
    bool waiting = false;
  };
  static Task<void> drain(std::shared_ptr<State> state, Work work);
  asio::any_io_executor executor_;
  Work work_;
  std::shared_ptr<State> state_;
};

// The body of a focus-gain refresh: re-read the release facts (error ignored), then the automatic
// update, whose error goes to the page as a notice.
Task<void> run_focus_refresh(platform::App app, const context::Host& host, std::function<void(Error)> error_notice);

}  // namespace tarnell::startup
