// The desktop run: the single-instance claim, the application shell with its set-up hook, and the
// event loop.

#include "startup/main_desktop.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "client/transfer_progress.hpp"
#include "core/messages.hpp"
#include "platform/console.hpp"
#include "platform/process.hpp"
#include "session/dispatch.hpp"
#include "session/live_quit.hpp"
#include "session/live_site.hpp"
#include "context/launcher_state.hpp"
#include "session/model_snapshot.hpp"
#include "startup/page_commands.hpp"
#include "startup/page_desk_app.hpp"
#include "startup/tray_desktop.hpp"
#include "startup/tray.hpp"
#include "startup/tray_status.hpp"
#include "startup/tray_tasks.hpp"
#include "support/async.hpp"
#include "release/interface_package.hpp"
#include "context/launcher_channel_open.hpp"
#include "webhost/app_context.hpp"
#include "webhost/interface_serving.hpp"
#include "webhost/interface_trial.hpp"
#include "session/launcher_update_command.hpp"
#include "webhost/launcher_update_status.hpp"

namespace tarnell::startup {

namespace {

void print_line(std::string_view text) { platform::write_standard_error(std::string(text) + "\n"); }

std::optional<platform::App> current_app(DesktopRun& run);

// The application of the run for background tasks that must reach the window later.
webhost::AppSource desktop_app_source(const std::shared_ptr<DesktopRun>& run) {
  return [weak = std::weak_ptr<DesktopRun>(run)]() -> std::optional<platform::App> {
    auto r = weak.lock();
    return r ? current_app(*r) : std::nullopt;
  };
}

// ---- The launcher context as the desktop run sees it -------------------------------------------

class HostDesktop final : public DesktopHost {
 public:
  explicit HostDesktop(context::Host host) : host_(std::move(host)) {}

  const std::filesystem::path& data_folder() const override { return host_.data_folder; }
  bool demo() const override { return host_.demo; }
  core::Settings settings() const override {
    return host_.state->with([](context::LauncherState& s) { return s.settings; });
  }
  bool update_settings(const std::function<bool(core::Settings&)>& change) override {
    return host_.state->with([&](context::LauncherState& s) { return change(s.settings); });
  }
  Status save_settings() override { return context::save_settings(host_); }
  bool quitting() const override { return host_.services->quitting.load(); }
  Status install_session_hooks(std::shared_ptr<context::SessionHooks> hooks) override {
    return context::install_session_hooks(*host_.services, std::move(hooks));
  }

  // The quit sequence: once per run it saves the window settings, cancels the running operation
  // and a pending sign-in, and ends the loop with 0 as soon as no operation is busy.
  void begin_quit(const platform::App& app) override {
    session::QuitHooks hooks;
    hooks.save_window_settings = [&app] { save_window_settings(app); };
    auto run = app.state<DesktopRun>();
    if (run) {
      hooks.spawn = [executor = run->executor](Task<void> task) {
        asio::co_spawn(executor, std::move(task), asio::detached);
      };
      // The loop is ended through the run's current app handle, which may have been rebuilt.
      hooks.exit = [weak = std::weak_ptr<DesktopRun>(run)] {
        if (auto alive = weak.lock())
          if (auto current = current_app(*alive)) current->exit(0);
      };
    } else {
      hooks.exit = [app] { app.exit(0); };
    }
    session::begin_quit_sequence(host_, std::move(hooks));
  }

  void prepare_builder(platform::AppBuilder& builder, asio::any_io_executor executor) override {
    builder.manage(std::make_shared<context::Host>(context::clone_host(host_)));
    // Every admitted command goes to the session controller's router; its errors come back to
    // the page as notices, so the call itself succeeds.
    builder.on_command(make_dispatch_handler<context::Host>(
        executor, [](platform::App app, std::string, context::Host host, nlohmann::json message) -> Task<Status> {
          context::PageDesk desk = context::page_outlet(app, host);
          co_return co_await session::dispatch_command(app, std::move(host), std::move(desk), std::move(message));
        }));
  }

  void focus_gained(const platform::App& app, asio::any_io_executor executor) override {
    std::lock_guard lock(focus_mu_);
    if (!focus_) focus_.emplace(executor, app, context::clone_host(host_));
    focus_->on_focus_gained();
  }

  void loop_ended() override {
    std::lock_guard lock(focus_mu_);
    focus_.reset();
  }

  // The launcher-update channel and the report sender keep HTTP clients whose timers live on the
  // run's runtime; the context outlives the runtime, so they go while it still exists.
  void runtime_ended() override {
    host_.services->launcher_update_channel_slot.set(nullptr);
    host_.services->report_client.reset();
  }

  void tray_menu_event(const platform::App& app, std::string_view item_id, asio::any_io_executor executor) override {
    TrayMenuContext context{executor, TrayHooks::for_app(app, [app] { show_main_window(app); })};
    startup::on_tray_menu_event(app, host_, item_id, context);
  }

  void spawn_interface_trial_watchdog(const platform::App& app) override {
    auto run = app.state<DesktopRun>();
    if (!run) return;
    webhost::spawn_interface_trial_watchdog(run->executor, desktop_app_source(run), host_);
  }

  void install_start_interface() override {
    if (host_.demo) return;
    auto channel = context::open_launcher_update_channel(host_);
    if (!channel) {
      print_line(channel.error().full_text());
      return;
    }
    if (!*channel) return;
    auto chosen = release::select_interface_package(**channel);
    if (!chosen) {
      print_line(chosen.error().full_text());
      return;
    }
    if (auto installed = webhost::install_interface_package(*host_.services, std::move(*chosen)); !installed)
      print_line(installed.error().full_text());
  }

  platform::ResourceHook page_resource_hook(std::string security_policy) override {
    return webhost::interface_resource_hook(host_.services, std::move(security_policy));
  }

 private:
  context::Host host_;
  std::mutex focus_mu_;
  std::optional<FocusRefresh> focus_;
};

bool has_argument(std::span<const std::string> arguments, std::string_view value) {
  return std::find(arguments.begin(), arguments.end(), value) != arguments.end();
}

// The application handle of the run for a moment's use off the main thread; none once the loop
// has ended. Background tasks never keep a handle of their own, so the application is always let
// go on the loop's thread.
std::optional<platform::App> current_app(DesktopRun& run) {
  std::lock_guard lock(run.app_mu);
  return run.app;
}

// The run's page outlet; one over `app` made for the moment when the set-up has not built it or
// the loop has ended (its window operations then find no window).
context::PageDesk run_page_outlet(const platform::App& app) {
  if (auto run = app.state<DesktopRun>()) {
    std::lock_guard lock(run->app_mu);
    if (run->page) return *run->page;
  }
  return make_app_page_desk(app);
}

// Real time without a cancellation race: the pause is a plain timer and the loop ends at the first
// pause after the run's loop has ended. (A race of a timer against a token wakes two branches that
// may run on two worker threads at once.)
class RunTickClock final : public TickClock {
 public:
  explicit RunTickClock(std::shared_ptr<std::atomic<bool>> ended) : ended_(std::move(ended)) {}
  Task<bool> sleep(std::chrono::milliseconds pause) override {
    if (ended_->load()) co_return false;
    co_await sleep_for(pause);
    co_return !ended_->load();
  }

 private:
  std::shared_ptr<std::atomic<bool>> ended_;
};

// What the watcher task owns; the task takes one plain pointer and owns the box from its first line.
struct WatcherBox {
  std::weak_ptr<DesktopRun> run;
  std::shared_ptr<InstanceRecord> instance;
  std::shared_ptr<std::atomic<bool>> ended;
  std::shared_ptr<std::atomic<bool>> done;
};

Task<void> run_show_event_watcher(WatcherBox* raw) {
  std::unique_ptr<WatcherBox> box(raw);
  {
    RunTickClock clock(box->ended);
    // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
    std::function<bool()> test_signal = [instance = box->instance] { return instance->test_show_event(); };
    std::function<void()> show = [weak = box->run] {
      if (auto r = weak.lock())
        if (auto app = current_app(*r)) show_main_window(*app);
    };
    co_await watch_show_event(clock, std::move(test_signal), std::move(show));
  }
  auto done = box->done;
  box.reset();
  done->store(true);
}

// A launcher started by a channel change, or by the start check of a launcher update (the old
// launcher may still be ending), waits (without signalling) until the launcher before it has let
// the lock go; any other start, and one that waited too long, hands over.
Claim claim_for_start(const std::filesystem::path& data_folder) {
  const auto environment = platform::current_environment();
  if (platform::find_environment_variable(environment, kRestartHandoverVariable) ||
      platform::find_environment_variable(environment, platform::kUpdateTokenVariable)) {
    auto deadline = std::chrono::steady_clock::now() + kRestartHandoverWait;
    while (std::chrono::steady_clock::now() < deadline) {
      auto claim = try_claim_single_instance(data_folder);
      if (!std::holds_alternative<HeldElsewhere>(claim)) return claim;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return claim_single_instance(data_folder);
}

}  // namespace

std::shared_ptr<DesktopHost> make_desktop_host(context::Host host) {
  return std::make_shared<HostDesktop>(std::move(host));
}
std::optional<platform::Size> fit_to_work_area(std::uint32_t width, std::uint32_t height, platform::Rect work_area,
                                               double scale) {
  scale = std::max(scale, 0.5);
  auto monitor_width =
      std::max<std::uint64_t>(std::uint64_t(std::floor(std::max(0, work_area.width) / scale)), kMinWindowWidth);
  auto monitor_height =
      std::max<std::uint64_t>(std::uint64_t(std::floor(std::max(0, work_area.height) / scale)), kMinWindowHeight);
  if (width <= monitor_width && height <= monitor_height) return std::nullopt;
  std::uint64_t raised_width = std::max<std::uint64_t>(width, kMinWindowWidth);
  std::uint64_t raised_height = std::max<std::uint64_t>(height, kMinWindowHeight);
  return platform::Size{int(std::min(raised_width, monitor_width)), int(std::min(raised_height, monitor_height))};
}

bool allow_navigation(std::string_view url) {
  // The origin, then the end or the start of path, query or fragment: a port or a user name
  // cannot follow the host.
  std::string_view origin = platform::kAppOrigin;
  if (!url.starts_with(origin)) return false;
  std::string_view rest = url.substr(origin.size());
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

Status setup_app(const platform::App& app) {
  auto run = app.state<DesktopRun>();
  if (!run) return fail("Контекст лаунчера недоступен");
  {
    std::lock_guard lock(run->app_mu);
    run->app = app;
    run->page = make_app_page_desk(app);
  }
  core::Settings settings = run->host->settings();
  int width = int(std::max<std::uint32_t>(settings.windowWidth, kMinWindowWidth));
  int height = int(std::max<std::uint32_t>(settings.windowHeight, kMinWindowHeight));

  platform::WindowOptions options;
  options.label = std::string(core::kMainWindowLabel);
  options.title = std::string(kMainWindowTitle);
  options.path = "/index.html";
  options.size = {width, height};
  options.min_size = {kMinWindowWidth, kMinWindowHeight};
  options.decorations = false;
  options.center = true;
  // A tray start creates the window hidden, which is the same as hiding it at once (shown again
  // below when there is no tray item to bring it back).
  options.visible = !run->tray_start;
  options.navigation_filter = allow_navigation;
  options.resource_hook = run->host->page_resource_hook(app.config().content_security_policy);
  auto window = TARNELL_TRY(app.create_window(std::move(options)));

  // Keep the window on its monitor's work area.
  if (auto area = window.monitor_work_area()) {
    if (auto fitted = fit_to_work_area(settings.windowWidth, settings.windowHeight, *area, window.scale_factor())) {
      (void)window.set_size(*fitted);
      (void)window.center();
    }
  }
  if (!run->tray_start && settings.windowMaximized) (void)window.maximize();

  run->watcher_started = true;
  asio::co_spawn(run->executor,
                 run_show_event_watcher(new WatcherBox{run, run->instance, run->loop_ended, run->watcher_done}),
                 asio::detached);
  run->host->spawn_interface_trial_watchdog(app);

  std::vector<platform::MenuItem> items;
  items.push_back({std::string(kTrayItemShow), "Открыть Tarnell: Launcher", true});
  if (run->host->demo()) {
    items.push_back({std::string(kTrayItemReset), "Сбросить демонстрацию", true});
  } else {
    items.push_back({std::string(kTrayItemStatus), std::string(kTrayTitle), false});
    items.push_back({std::string(kTrayItemPlay), "Запуск игры", false});
    items.push_back({std::string(kTrayItemDownload), "Загрузка", false});
  }
  items.push_back({std::string(kTrayItemQuit), "Выйти", true});
  run->tray_menu = TARNELL_TRY(app.create_menu(std::move(items)));
  run->tray_menu_items = !run->host->demo();

  TARNELL_TRY(create_tray_icon(app, *run->tray_menu));
  // Without a notification area a hidden window could not be brought back: a tray start shows it.
  if (run->tray_start && !run->tray.host_present()) {
    (void)window.show();
    if (settings.windowMaximized) (void)window.maximize();
  }
  return {};
}

void on_tray_menu_event(const platform::App& app, std::string_view item_id) {
  auto run = app.state<DesktopRun>();
  if (run) run->host->tray_menu_event(app, item_id, run->executor);
}

namespace {

// The session's hooks of a desktop run: its window, tray, page outlet and periodic task, and the
// interface host's page check and launcher-update step.
class DesktopSessionHooks final : public context::SessionHooks {
 public:
  // The hooks live in the session runtime, which the desktop host holds: a weak handle breaks
  // that circle.
  DesktopSessionHooks(std::weak_ptr<DesktopHost> desktop, asio::any_io_executor executor)
      : desktop_(std::move(desktop)), executor_(std::move(executor)) {}

  // The account, ready and content commands talk to the page through the window's own desk.
  context::PageDesk page_desk(const platform::App& app) const override { return run_page_outlet(app); }

  Task<Result<bool>> check_page_ready(const platform::App& app, const context::Host& host,
                                      nlohmann::json command) const override {
    if (host.demo) co_return true;
    webhost::AppSource source = [app] { return std::optional<platform::App>(app); };
    co_return webhost::handle_ready_command(source, host, command);
  }

  // The launcher-update commands act on the step's results through the window and the instance.
  Task<Status> run_launcher_update_command(const platform::App& app, const context::Host& host,
                                           nlohmann::json command) const override {
    session::UpdateCommandDesk desk;
    desk.page = webhost::app_update_step_page(app);
    desk.desk = run_page_outlet(app);
    desk.start_interface_trial = [app, h = context::clone_host(host)] {
      auto run = app.state<DesktopRun>();
      if (run) webhost::spawn_interface_trial_watchdog(run->executor, desktop_app_source(run), h);
    };
    // The new launcher waits for the lock: it is given up at once, as a channel change does.
    desk.exit_launcher = [app] {
      if (auto instance = app.state<InstanceRecord>()) instance->close();
      app.exit(0);
    };
    co_return co_await session::run_launcher_update_command(std::move(desk), host, std::move(command));
  }

  // The session's `ready` sets the once-per-run flag itself before it calls this.
  void start_background_task(const platform::App& app, const context::Host& host) const override {
    start_periodic_tasks(executor_, app, host);
  }

  // The game watcher's window steps: minimize, hide to the tray, or show again after the game.
  bool game_window(const platform::App& app, context::GameWindowStep step, std::string_view language) const override {
    auto window = app.get_window(core::kMainWindowLabel);
    if (!window) return false;
    switch (step) {
      case context::GameWindowStep::Minimize: (void)window->minimize(); break;
      case context::GameWindowStep::HideToTray: hide_to_tray(app, language); break;
      case context::GameWindowStep::Restore:
        (void)window->show();
        (void)window->unminimize();
        break;
    }
    return true;
  }

  // The quit sequence of the tray's quit item, the close request and the game watcher.
  void begin_quit(const platform::App& app) const override {
    if (auto desktop = desktop_.lock()) desktop->begin_quit(app);
  }

  // The state snapshot's tray refresh, and an operation's progress on the tray's status line.
  void refresh_tray(const platform::App& app, const context::Host& host) const override {
    startup::refresh_tray(app, host, std::nullopt);
  }
  void refresh_tray_progress(const platform::App& app, const context::Host& host,
                             const client::TransferProgress& p) const override {
    startup::refresh_tray(app, host, TrayProgress{p.phase, p.done, p.total, p.waitingForNetwork});
  }

 private:
  std::weak_ptr<DesktopHost> desktop_;
  asio::any_io_executor executor_;
};

}  // namespace

std::shared_ptr<context::SessionHooks> desktop_session_hooks(std::shared_ptr<DesktopHost> host,
                                                             asio::any_io_executor executor) {
  return std::make_shared<DesktopSessionHooks>(host, std::move(executor));
}

int run_desktop(std::span<const std::string> arguments, std::shared_ptr<DesktopHost> host) {
  const std::filesystem::path data_folder = host->data_folder();

  auto claim = claim_for_start(data_folder);
  if (std::holds_alternative<HandedOver>(claim) || std::holds_alternative<HeldElsewhere>(claim)) return 0;
  if (auto* failed = std::get_if<ClaimFailed>(&claim)) {
    // Only another launcher holding the lock is a normal end; anything else keeps the launcher
    // from starting and is a start-up error.
    print_line(failed->message);
    return 2;
  }
  auto instance = std::make_shared<InstanceRecord>();
  instance->instance.emplace(std::move(std::get<Instance>(claim)));

  Runtime runtime;
  auto run = std::make_shared<DesktopRun>();
  run->host = host;
  run->executor = runtime.executor();
  run->instance = instance;
  run->webview_folder = data_folder / kWebViewFolder;
  run->tray_start = has_argument(arguments, "--tray");

  // Linux threads start with the system's default stack (8 MiB), so the context is built here.
  std::optional<platform::ShellConfig> config;
  try {
    config = webhost::shell_config(webhost::build_app_context(webhost::embedded_page_set()), data_folder);
  } catch (const std::exception& e) {
    print_line(std::string("Не удалось создать контекст приложения: ") + e.what());
    return 101;
  }

  platform::AppBuilder builder(std::move(*config));
  builder.manage(run);
  builder.manage(instance);
  // The tray follows the running state only in normal mode; the demonstration menu keeps its texts.
  if (!host->demo()) builder.manage<TraySurface>(std::make_shared<DesktopTraySurface>(run));
  // What the session needs of the desktop and the interface host; a run with any of it missing
  // does not start.
  if (auto installed = host->install_session_hooks(desktop_session_hooks(host, runtime.executor())); !installed) {
    print_line(installed.error().message);
    return 2;
  }
  host->install_start_interface();
  host->prepare_builder(builder, runtime.executor());
  builder.setup(setup_app);
  builder.on_window_event(on_window_event);
  builder.on_menu_event([](const platform::App& a, std::string_view id) { on_tray_menu_event(a, id); });
  auto app = builder.build();
  if (!app) {
    print_line(std::string(kOpenFailedText) + ": " + app.error().message);
    return 101;
  }
  int code = app->run(on_run_event);
  run->loop_ended->store(true);
  // The watcher ends at its next pause; a task frame left behind at the runtime's end would be
  // torn down half-way, so it is given the time to end by itself.
  for (int i = 0; i < 300 && run->watcher_started && !run->watcher_done->load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  runtime.shutdown();
  host->runtime_ended();
  instance->close();
  return code;
}

}  // namespace tarnell::startup
