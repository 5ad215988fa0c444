// The desktop run: the single-instance claim, the application shell with its set-up hook, and the
// event loop.

#include "startup/main_desktop.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>

#include "core/messages.hpp"
#include "platform/console.hpp"
#include "session/live_site.hpp"
#include "session/live_state.hpp"
#include "session/services_api.hpp"
#include "startup/page_commands.hpp"
#include "startup/tray_desktop.hpp"
#include "startup/tray_status.hpp"
#include "startup/tray_tasks.hpp"
#include "support/async.hpp"
#include "webhost/app_context.hpp"

namespace tarnell::startup {

namespace {

void print_line(std::string_view text) { platform::write_standard_error(std::string(text) + "\n"); }

// ---- The launcher context as the desktop run sees it -------------------------------------------

class HostDesktop final : public DesktopHost {
 public:
  explicit HostDesktop(core::Host host) : host_(std::move(host)) {}

  const std::filesystem::path& data_folder() const override { return host_.data_folder; }
  bool demo() const override { return host_.demo; }
  core::Settings settings() const override {
    return host_.state->with([](session::LauncherState& s) { return s.settings; });
  }
  bool update_settings(const std::function<bool(core::Settings&)>& change) override {
    return host_.state->with([&](session::LauncherState& s) { return change(s.settings); });
  }
  Status save_settings() override { return core::save_settings(host_); }
  bool quitting() const override { return host_.services->quitting.load(); }

  // The quit sequence: once per run it saves the window settings, cancels the running operation
  // and a pending sign-in, and ends the loop with 0 as soon as no operation is busy.
  void begin_quit(const platform::App& app) override {
    if (host_.services->quitting.exchange(true)) return;
    save_window_settings(app);
    if (auto token = host_.services->current_operation_slot.get()) token->cancel();
    if (auto token = host_.services->sign_in_slot.get()) token->cancel();
    auto run = app.state<DesktopRun>();
    if (!run) {
      app.exit(0);
      return;
    }
    asio::co_spawn(run->executor, delayed_exit(app, host_.state), asio::detached);
  }

  void prepare_builder(platform::AppBuilder& builder, asio::any_io_executor executor) override {
    builder.manage(std::make_shared<core::Host>(core::clone_host(host_)));
    // The page-command router of the session controller is not part of this build yet: every
    // command is answered as not available, never with a made-up success.
    builder.on_command(make_dispatch_handler<core::Host>(
        executor, [](platform::App, std::string, core::Host, nlohmann::json) -> Task<Status> {
          co_return fail(session::feature_unavailable_error());
        }));
  }

  void focus_gained(const platform::App& app, asio::any_io_executor executor) override {
    std::lock_guard lock(focus_mu_);
    if (!focus_) {
      // One refresh at a time, with one more waiting behind it at most.
      focus_.emplace(executor, [this, app]() -> Task<void> {
        return run_focus_refresh(app, host_, services_, [app](Error e) { core::emit_error_notice(app, std::move(e)); });
      });
    }
    focus_->request();
  }

  void tray_item(const platform::App& app, std::string_view item_id, asio::any_io_executor executor) override {
    if (item_id == kTrayItemReset) {
      asio::co_spawn(executor, run_tray_demo_reset(app, host_, services_), asio::detached);
      return;
    }
    bool paused = host_.state->with([](session::LauncherState& s) { return s.paused; });
    TrayAction action = tray_action(item_id, paused);
    if (action.kind != TrayActionKind::command) return;
    asio::co_spawn(executor,
                   run_tray_command(app, host_, services_, TrayHooks::for_app(app, [app] { show_main_window(app); }),
                                    action.command),
                   asio::detached);
  }

  void refresh_tray(const platform::App& app) override {
    bool personal = session::master_account_routing(host_);
    TrayInputs inputs = host_.state->with([&](session::LauncherState& s) {
      TrayInputs in;
      in.language = s.settings.language;
      in.running = s.running;
      in.busy = s.busy;
      in.paused = s.paused;
      in.verified = s.verified;
      in.game_folder_empty = s.settings.gameFolder.empty();
      in.personal_routing = personal;
      in.selected_account = s.settings.gameAccount;
      in.game_accounts = s.game_accounts;
      for (auto& [label, pid] : s.running_games) in.running_games.push_back(label);
      return in;
    });
    // The menu and the icon are written after the state lock is released.
    apply_tray_view(app, compute_tray_view(inputs, std::nullopt));
  }

  void spawn_interface_trial_watchdog(const platform::App&) override {
    // Interface packages are not part of this build: the embedded page is always served, so there
    // is no trial to watch.
  }

 private:
  static Task<void> delayed_exit(platform::App app, std::shared_ptr<session::StateLock> state) {
    for (;;) {
      bool busy = state->with([](session::LauncherState& s) { return s.busy; });
      if (!busy) break;
      co_await sleep_for(std::chrono::milliseconds(100));
    }
    app.exit(0);
  }

  core::Host host_;
  session::ServicesApi services_;
  std::mutex focus_mu_;
  std::optional<SingleFlight> focus_;
};

bool has_argument(std::span<const std::string> arguments, std::string_view value) {
  return std::find(arguments.begin(), arguments.end(), value) != arguments.end();
}

Task<void> run_show_event_watcher(platform::App app, std::shared_ptr<InstanceRecord> instance,
                                  CancellationToken stop) {
  SteadyTickClock clock(std::move(stop));
  co_await watch_show_event(
      clock, [instance] { return instance->test_show_event(); }, [app] { show_main_window(app); });
}

}  // namespace

std::shared_ptr<DesktopHost> make_desktop_host(core::Host host) {
  return std::make_shared<HostDesktop>(std::move(host));
}
std::optional<platform::Size> fit_to_work_area(std::uint32_t width, std::uint32_t height, platform::Rect work_area,
                                               double scale) {
  scale = std::max(scale, 0.5);
  auto monitor_width = std::max<std::uint64_t>(std::uint64_t(std::floor(std::max(0, work_area.width) / scale)),
                                               kMinWindowWidth);
  auto monitor_height = std::max<std::uint64_t>(std::uint64_t(std::floor(std::max(0, work_area.height) / scale)),
                                                kMinWindowHeight);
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
  // A tray start creates the window hidden, which is the same as hiding it at once.
  options.visible = !run->tray_start;
  options.navigation_filter = allow_navigation;
  auto window = TARNELL_TRY(app.create_window(std::move(options)));

  // Keep the window on its monitor's work area.
  if (auto area = window.monitor_work_area()) {
    if (auto fitted = fit_to_work_area(settings.windowWidth, settings.windowHeight, *area, window.scale_factor())) {
      (void)window.set_size(*fitted);
      (void)window.center();
    }
  }
  if (!run->tray_start && settings.windowMaximized) (void)window.maximize();

  asio::co_spawn(run->executor, run_show_event_watcher(app, run->instance, run->stop), asio::detached);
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
  return {};
}

void on_tray_menu_event(const platform::App& app, std::string_view item_id) {
  auto run = app.state<DesktopRun>();
  if (!run) return;
  if (item_id == kTrayItemShow) {
    show_main_window(app);
  } else if (item_id == kTrayItemQuit) {
    run->host->begin_quit(app);
  } else if (item_id == kTrayItemPlay || item_id == kTrayItemDownload || item_id == kTrayItemReset) {
    run->host->tray_item(app, item_id, run->executor);
  }
}

int run_desktop(std::span<const std::string> arguments, std::shared_ptr<DesktopHost> host) {
  const std::filesystem::path data_folder = host->data_folder();

  auto claim = claim_single_instance(data_folder);
  if (std::holds_alternative<HandedOver>(claim)) return 0;
  if (auto* failed = std::get_if<ClaimFailed>(&claim)) {
    print_line(failed->message);
    return 0;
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
  host->prepare_builder(builder, runtime.executor());
  builder.setup(setup_app);
  builder.on_window_event(on_window_event);
  builder.on_menu_event(on_tray_menu_event);
  auto app = builder.build();
  if (!app) {
    print_line(std::string(kOpenFailedText) + ": " + app.error().message);
    return 101;
  }
  int code = app->run(on_run_event);
  run->stop.cancel();
  runtime.shutdown();
  instance->close();
  return code;
}

}  // namespace tarnell::startup
