/*
 * Drives the launcher's real desktop run inside a test process. A fixture first brings up the
 * display, session bus and window manager and sets the environment. The calling thread then holds
 * the toolkit's loop while a second thread waits for the application handle, runs the test's steps
 * and ends the loop. Hooks wrapped around the run's own pass that handle and the page's answers to
 * the test thread through records guarded by a mutex and a condition variable. Those records are
 * held by shared pointers, so a hook still installed in the run never refers to the catcher or
 * reader itself.
 */
#include "startup/page_window_helpers.hpp"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <csignal>
#include <thread>

#include "common/desk_override.hpp"
#include "common/session_bus.hpp"
#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "common/xvfb.hpp"
#include "startup/main_desktop.hpp"

namespace tarnell::test {

WindowManager::~WindowManager() {
  // No process was spawned when the program was missing or the start failed earlier, so there is
  // nothing to signal or wait for.
  if (child_.pid() <= 0) return;
  (void)child_.send_signal(SIGTERM);
  (void)child_.wait();
}

Status WindowManager::start(const std::filesystem::path& home, const X11Probe& probe, std::chrono::milliseconds wait) {
  auto program = platform::find_program("openbox", platform::current_environment());
  // Set before the error is returned: both outcomes are a failed Status, and this flag alone tells
  // the caller to skip and not to fail.
  missing = !program;
  if (missing) return fail("no window manager (Debian package openbox)");
  platform::ProcessRequest request;
  request.program = *program;
  request.arguments = {"--sm-disable"};
  request.environment = platform::current_environment();
  // Changes the child's copy of the environment only; the test process gets its own HOME later, in
  // the fixture.
  platform::set_environment_variable(request.environment, "HOME", home.string());
  request.stdout_mode = platform::StreamMode::null;
  request.stderr_mode = platform::StreamMode::null;
  // Stored before the wait below, so that the destructor stops the process even when the window
  // manager does not show up in time.
  child_ = TARNELL_TRY(platform::spawn_process(request));
  if (!wait_until([&] { return probe.window_manager_present(); }, wait))
    return fail("the window manager did not start");
  return {};
}

WindowTestBed::~WindowTestBed() {
  // The path is still empty when the start ended before the folder was made.
  if (!runtime_.empty()) std::filesystem::remove_all(runtime_);
}

Result<std::string> WindowTestBed::start(const std::filesystem::path& home, std::chrono::milliseconds wait) {
  if (auto why = ensure_display(); !why.empty()) return why;
  if (auto why = ensure_session_bus(); !why.empty()) return why;
  // The probe needs the display from the first step, and the window manager's start needs the
  // probe to see when it is there.
  probe_ = std::make_unique<X11Probe>();
  if (!probe_->ok()) return fail("the virtual display cannot be opened");
  Status started = wm_.start(home, *probe_, wait);
  // A missing package becomes a successful result with a text, which is a skip; any other failure
  // leaves through the next line as an error.
  if (wm_.missing) return started.error().message;
  TARNELL_TRY(std::move(started));
  // mkdtemp writes the final name over the X's, so this has to be a writable array.
  char runtime[] = "/tmp/tpw-XXXXXX";
  if (!mkdtemp(runtime)) return fail("no runtime folder");
  runtime_ = runtime;
  return std::string();
}

void PageWindowFixture::SetUp() {
  // The clock starts before the test bed does, so start-up time counts too: with a limit of 200 s
  // and 5 s spent here, the steps have 195 s.
  deadline_ = std::chrono::steady_clock::now() + safety_;
  // Three outcomes: an error fails the test, a text skips it, and an empty text lets it go on.
  auto started = bed_.start(dir_ / "home", left());
  ASSERT_TRUE(started) << started.error().message;
  if (!started->empty()) GTEST_SKIP() << *started;
  probe_ = &bed_.probe();
  runtime_ = bed_.runtime();
  const std::pair<const char*, std::string> environment[] = {
      {"HOME", (dir_ / "home").string()},
      {"XDG_RUNTIME_DIR", runtime_.string()},
      {"XDG_CONFIG_HOME", (dir_ / "config").string()},
      {"XDG_DATA_HOME", (dir_ / "share").string()},
      {"GDK_BACKEND", "x11"},
      {"NO_AT_BRIDGE", "1"},
  };
  // The guards are kept in the fixture because the variables must stay set after SetUp returns,
  // for the whole run.
  for (const auto& [name, value] : environment) environment_.push_back(std::make_unique<EnvGuard>(name, value));
}

std::chrono::milliseconds PageWindowFixture::left() const {
  auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
  // Once the deadline has passed the difference is negative; callers get a zero wait instead.
  return std::max(d, std::chrono::milliseconds(0));
}

context::Host window_test_host(const std::filesystem::path& root) {
  std::filesystem::create_directories(root / "data");
  std::filesystem::create_directories(root / "program");
  context::Host host;
  host.data_folder = root / "data";
  host.launcher_folder = root / "program";
  host.config_folder = host.launcher_folder;
  auto config = core::parse_default_config();
  // A function that returns a value cannot use ASSERT, so a bad configuration marks the test
  // failed and the host keeps an empty one.
  EXPECT_TRUE(config) << config.error().message;
  if (config) host.config = *config;
  host.settings_file = "settings.json";
  context::LauncherState state;
  state.settings = core::default_settings();
  state.settings.closeToTray = false;
  host.state = std::make_shared<context::StateLock>(std::move(state));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  return host;
}

void post(const platform::App& app, const nlohmann::json& command) {
  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  // JSON text is also a valid script object, so the dump needs no quoting. A failed ASSERT leaves
  // only this function; the caller's steps go on unless they check for it.
  ASSERT_TRUE(window->eval("window.tarnellNativeBridge.postMessage(" + command.dump() + ")"));
}

namespace {

// Every call goes to the run's own host; only the hooks are changed on their way in.
class HookedDesktopHost final : public startup::DesktopHost {
 public:
  HookedDesktopHost(std::shared_ptr<startup::DesktopHost> inner, std::function<void(AdjustableHooks&)> adjust)
      : inner_(std::move(inner)), adjust_(std::move(adjust)) {}
  const std::filesystem::path& data_folder() const override { return inner_->data_folder(); }
  bool demo() const override { return inner_->demo(); }
  core::Settings settings() const override { return inner_->settings(); }
  bool update_settings(const std::function<bool(core::Settings&)>& change) override {
    return inner_->update_settings(change);
  }
  Status save_settings() override { return inner_->save_settings(); }
  bool quitting() const override { return inner_->quitting(); }
  Status install_session_hooks(std::shared_ptr<context::SessionHooks> hooks) override {
    // The adjustment works on a fresh adjustable object made from the run's hooks, and the inner
    // host gets that object in their place.
    auto adjusted = std::make_shared<AdjustableHooks>(AdjustableHooks::of(std::move(hooks)));
    adjust_(*adjusted);
    return inner_->install_session_hooks(std::move(adjusted));
  }
  void begin_quit(const platform::App& app) override { inner_->begin_quit(app); }
  void prepare_builder(platform::AppBuilder& builder, asio::any_io_executor executor) override {
    inner_->prepare_builder(builder, std::move(executor));
  }
  void focus_gained(const platform::App& app, asio::any_io_executor executor) override {
    inner_->focus_gained(app, std::move(executor));
  }
  void loop_ended() override { inner_->loop_ended(); }
  void runtime_ended() override { inner_->runtime_ended(); }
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
  std::function<void(AdjustableHooks&)> adjust_;
};

}  // namespace

std::shared_ptr<startup::DesktopHost> hooked_desktop_host(context::Host host,
                                                          std::function<void(AdjustableHooks&)> adjust) {
  return std::make_shared<HookedDesktopHost>(startup::make_desktop_host(std::move(host)), std::move(adjust));
}

std::shared_ptr<startup::DesktopHost> ReadyCatcher::desktop_host(context::Host host,
                                                                 std::function<void(AdjustableHooks&)> also) {
  const bool go_on = then_ == Then::go_on;
  return hooked_desktop_host(std::move(host), [slot = slot_, go_on, also = std::move(also)](AdjustableHooks& hooks) {
    // Runs first, so the catcher wraps whatever it set. With a PageReader's hook, a page message
    // passes the catcher, then the reader, then the run's own outlet.
    if (also) also(hooks);
    auto hand_over = [slot](const platform::App& app) {
      {
        std::lock_guard lock(slot->mu);
        slot->app = app;
      }
      slot->cv.notify_all();
    };
    // The capture takes the previous check before the assignment replaces it. The captures of a
    // coroutine lambda live in the lambda and not in the coroutine, so this hook must stay alive
    // until its task ends.
    hooks.on.check_page_ready = [hand_over, go_on, check = hooks.on.check_page_ready](
                                    const platform::App& app, const context::Host& host,
                                    nlohmann::json command) -> Task<Result<bool>> {
      hand_over(app);
      if (!go_on) co_return false;
      co_return co_await check(app, host, std::move(command));
    };
    // A demonstration's ready checks no page: its built-in content hands the app over.
    hooks.on.page_desk = [hand_over, desk = hooks.on.page_desk](const platform::App& app) {
      const context::PageDesk page = desk(app);
      DeskOverrides seen;
      // The application and the page are captured by value because messages are sent after the
      // outer call has returned.
      seen.send = [hand_over, app, page](std::string_view type, nlohmann::json data) {
        if (type == "content") hand_over(app);
        page->send(type, std::move(data));
      };
      return override_desk(page, std::move(seen));
    };
  });
}

namespace {

constexpr std::string_view kProbePrefix = "probe:";

// The refusal of an unknown command names it between these marks.
std::optional<std::pair<std::uint64_t, nlohmann::json>> probe_answer(const nlohmann::json& notice) {
  if (!notice.is_object() || !notice.contains("message") || !notice["message"].is_string()) return std::nullopt;
  const std::string& text = notice["message"].get_ref<const std::string&>();
  const std::string open = "«" + std::string(kProbePrefix);
  auto begin = text.find(open);
  // The last closing mark is taken, since the value may contain one itself. For «probe:7:{"a":1}»
  // the inner text is 7:{"a":1}, and its first colon parts the id 7 from the value {"a":1}; later
  // colons belong to the value.
  auto end = text.rfind("»");
  if (begin == std::string::npos || end == std::string::npos || end < begin) return std::nullopt;
  std::string inner = text.substr(begin + open.size(), end - begin - open.size());
  auto colon = inner.find(':');
  if (colon == std::string::npos) return std::nullopt;
  // With exceptions off, broken JSON gives a discarded value, and the notice then counts as an
  // ordinary one.
  auto value = nlohmann::json::parse(inner.substr(colon + 1), nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return std::make_pair(std::stoull(inner.substr(0, colon)), std::move(value));
}

}  // namespace

std::function<void(AdjustableHooks&)> PageReader::hook() {
  return [shared = shared_](AdjustableHooks& hooks) {
    hooks.on.page_desk = [shared, desk = hooks.on.page_desk](const platform::App& app) {
      const context::PageDesk page = desk(app);
      DeskOverrides seen;
      seen.send = [shared, page](std::string_view type, nlohmann::json data) {
        if (type == "notice") {
          if (auto answer = probe_answer(data)) {
            {
              std::lock_guard lock(shared->mu);
              shared->answers[answer->first] = std::move(answer->second);
            }
            shared->cv.notify_all();
            return;  // the page is not shown the reader's own refusals
          }
        }
        {
          // Recorded before it is forwarded, as a copy because the data is moved on below. The
          // lock ends first, so the page's outlet is never called while it is held.
          std::lock_guard lock(shared->mu);
          shared->messages.emplace_back(std::string(type), data);
        }
        page->send(type, std::move(data));
      };
      return override_desk(page, std::move(seen));
    };
  };
}

std::optional<nlohmann::json> PageReader::read(const platform::App& app, const std::string& expression,
                                               std::chrono::milliseconds wait) {
  // A new id for each read keeps a late answer to a timed-out read from being taken for the answer
  // to a later one.
  const std::uint64_t id = ++next_;
  const std::string name = std::string(kProbePrefix) + std::to_string(id) + ":";
  // For id 3 and the expression 1+1 the page posts the command probe:3:2. Undefined is turned into
  // null because JSON.stringify would give no JSON text for it.
  const std::string script = "(() => { let v; try { v = (" + expression +
                             R"JS(); } catch (e) { v = { error: String(e) }; }
      window.tarnellNativeBridge.postMessage({ command: ")JS" +
                             name + R"JS(" + JSON.stringify(v === undefined ? null : v) }); })())JS";
  auto window = app.get_window("main");
  if (!window || !window->eval(script)) return std::nullopt;
  std::unique_lock lock(shared_->mu);
  // The condition is tested before sleeping, so an answer that came between the eval and the lock
  // is not missed.
  if (!shared_->cv.wait_for(lock, wait, [&] { return shared_->answers.contains(id); })) return std::nullopt;
  nlohmann::json value = std::move(shared_->answers[id]);
  shared_->answers.erase(id);
  return value;
}

bool PageReader::wait_for(const platform::App& app, const std::string& expression, const nlohmann::json& want,
                          std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    // Each read may use all the time that is left, so the total stays near the limit. With quick
    // reads and a wait of 200 ms, they start at about 0, 50, 100 and 150 ms; a wait of zero reads
    // nothing.
    if (left <= std::chrono::milliseconds(0)) return false;
    if (auto value = read(app, expression, left)) {
      last = *value;
      if (*value == want) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

std::vector<std::pair<std::string, nlohmann::json>> PageReader::messages() const {
  std::lock_guard lock(shared_->mu);
  // The copy is made while the lock is held, so the run can go on adding messages.
  return shared_->messages;
}

std::optional<platform::App> ReadyCatcher::wait(std::chrono::milliseconds wait) {
  std::unique_lock lock(slot_->mu);
  if (!slot_->cv.wait_for(lock, wait, [&] { return slot_->app.has_value(); })) return std::nullopt;
  // The exchange empties the slot; a plain move would leave the optional filled with a moved-from
  // handle, and the next wait would return at once.
  return std::exchange(slot_->app, std::nullopt);
}

FinishRun::~FinishRun() {
  // Uses the handle it is given, not this object's, which is emptied on the next line.
  if (!closed) (void)app.run_on_main([](const platform::App& a) { a.exit(1); });
  app = platform::App();
}

int run_desktop_with_steps(ReadyCatcher& ready, std::shared_ptr<startup::DesktopHost> desktop,
                           std::chrono::milliseconds wait, const std::function<void(const platform::App&)>& steps) {
  // Started before the run, which keeps the calling thread until the loop ends.
  std::thread driver([&] {
    std::optional<platform::App> came = ready.wait(wait);
    if (!came) {
      ADD_FAILURE() << "the page never came";
      return;
    }
    // Moved, because a copy would leave a second handle that the guard below does not empty.
    platform::App app = std::move(*came);
    // Declared after the handle it refers to, so it is destroyed first, also when a step throws.
    FinishRun finish{app};
    steps(app);
    // A failed ASSERT inside the steps only returns from them, so it has to be looked for here.
    if (!::testing::Test::HasFatalFailure()) {
      post(app, {{"command", "window"}, {"action", "close"}});
      finish.closed = true;
    }
  });
  int code = startup::run_desktop({}, std::move(desktop));
  // The thread uses this function's arguments by reference, so it must end before they go.
  driver.join();
  return code;
}

}  // namespace tarnell::test
