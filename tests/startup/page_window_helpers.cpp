#include "startup/page_window_helpers.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "startup/main_desktop.hpp"

namespace tarnell::test {

WindowManager::~WindowManager() {
  if (child_.pid() <= 0) return;
  (void)child_.send_signal(SIGTERM);
  (void)child_.wait();
}

Status WindowManager::start(const std::filesystem::path& home, const X11Probe& probe, std::chrono::milliseconds wait) {
  auto program = platform::find_program("openbox", platform::current_environment());
  missing = !program;
  if (missing) return fail("no window manager (Debian package openbox)");
  platform::ProcessSpec spec;
  spec.program = *program;
  spec.arguments = {"--sm-disable"};
  spec.environment = platform::current_environment();
  platform::set_environment_variable(spec.environment, "HOME", home.string());
  spec.stdout_mode = platform::StreamMode::null;
  spec.stderr_mode = platform::StreamMode::null;
  child_ = TARNELL_TRY(platform::spawn_process(spec));
  if (!wait_until([&] { return probe.window_manager_present(); }, wait))
    return fail("the window manager did not start");
  return {};
}

void post(const platform::App& app, const nlohmann::json& command) {
  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->eval("window.tarnellNativeBridge.postMessage(" + command.dump() + ")"));
}

namespace {

// Every call goes to the run's own host; only the hooks are changed on their way in.
class HookedDesktopHost final : public startup::DesktopHost {
 public:
  HookedDesktopHost(std::shared_ptr<startup::DesktopHost> inner, std::function<void(session::SessionHooks&)> adjust)
      : inner_(std::move(inner)), adjust_(std::move(adjust)) {}
  const std::filesystem::path& data_folder() const override { return inner_->data_folder(); }
  bool demo() const override { return inner_->demo(); }
  core::Settings settings() const override { return inner_->settings(); }
  bool update_settings(const std::function<bool(core::Settings&)>& change) override {
    return inner_->update_settings(change);
  }
  Status save_settings() override { return inner_->save_settings(); }
  bool quitting() const override { return inner_->quitting(); }
  Status install_session_hooks(session::SessionHooks hooks) override {
    adjust_(hooks);
    return inner_->install_session_hooks(std::move(hooks));
  }
  void begin_quit(const platform::App& app) override { inner_->begin_quit(app); }
  void prepare_builder(platform::AppBuilder& builder, asio::any_io_executor executor) override {
    inner_->prepare_builder(builder, std::move(executor));
  }
  void focus_gained(const platform::App& app, asio::any_io_executor executor) override {
    inner_->focus_gained(app, std::move(executor));
  }
  void loop_ended() override { inner_->loop_ended(); }
  void tray_menu_event(const platform::App& app, std::string_view item_id, asio::any_io_executor executor) override {
    inner_->tray_menu_event(app, item_id, std::move(executor));
  }
  void spawn_interface_trial_watchdog(const platform::App& app) override {
    inner_->spawn_interface_trial_watchdog(app);
  }
  void install_start_interface() override { inner_->install_start_interface(); }
  platform::ResourceHook page_resource_hook(std::string security_policy) override {
    return inner_->page_resource_hook(std::move(security_policy));
  }

 private:
  std::shared_ptr<startup::DesktopHost> inner_;
  std::function<void(session::SessionHooks&)> adjust_;
};

}  // namespace

std::shared_ptr<startup::DesktopHost> hooked_desktop_host(session::Host host,
                                                          std::function<void(session::SessionHooks&)> adjust) {
  return std::make_shared<HookedDesktopHost>(startup::make_desktop_host(std::move(host)), std::move(adjust));
}

std::shared_ptr<startup::DesktopHost> ReadyCatcher::desktop_host(session::Host host,
                                                                 std::function<void(session::SessionHooks&)> also) {
  return hooked_desktop_host(std::move(host), [slot = slot_, also = std::move(also)](session::SessionHooks& hooks) {
    if (also) also(hooks);
    hooks.check_page_ready = [slot](const platform::App& app, const session::Host&,
                                    nlohmann::json) -> Task<Result<bool>> {
      {
        std::lock_guard lock(slot->mu);
        slot->app = app;
      }
      slot->cv.notify_all();
      co_return false;
    };
  });
}

std::optional<platform::App> ReadyCatcher::wait(std::chrono::milliseconds wait) {
  std::unique_lock lock(slot_->mu);
  if (!slot_->cv.wait_for(lock, wait, [&] { return slot_->app.has_value(); })) return std::nullopt;
  return std::exchange(slot_->app, std::nullopt);
}

FinishRun::~FinishRun() {
  if (!closed) (void)app.run_on_main([](const platform::App& a) { a.exit(1); });
  app = platform::App();
}

int run_desktop_with_steps(ReadyCatcher& ready, std::shared_ptr<startup::DesktopHost> desktop,
                           std::chrono::milliseconds wait, const std::function<void(const platform::App&)>& steps) {
  std::thread driver([&] {
    std::optional<platform::App> came = ready.wait(wait);
    if (!came) {
      ADD_FAILURE() << "the page never came";
      return;
    }
    platform::App app = std::move(*came);
    FinishRun finish{app};
    steps(app);
    if (!::testing::Test::HasFatalFailure()) {
      post(app, {{"command", "window"}, {"action", "close"}});
      finish.closed = true;
    }
  });
  int code = startup::run_desktop({}, std::move(desktop));
  driver.join();
  return code;
}

}  // namespace tarnell::test
