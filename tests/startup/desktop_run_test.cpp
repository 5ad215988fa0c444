// The real launcher program on a virtual X server with a private session bus: the window with the
// page, the single instance, the tray start, closing to the tray or quitting, the debounced save of
// the window settings, and the tray icon against a StatusNotifier watcher of the test's own.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "common/xvfb.hpp"
#include "platform/process.hpp"
#include "startup/launcher_run_helpers.hpp"
#include "startup/main_desktop.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarnell: Launcher";
constexpr auto kLong = 60s;  // generous: a sanitizer build starts the web view slowly

// The toolkit libraries keep caches for the life of the process; the leak checker of a sanitizer
// build reports them at exit. Those are theirs, not the launcher's.
constexpr const char* kLeakSuppressions =
    "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangocairo-1.0.so\nleak:libpangoft2-1.0.so\n"
    "leak:libharfbuzz.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libjavascriptcoregtk-4.1.so\n"
    "leak:libwebkit2gtk-4.1.so\nleak:libcairo.so\nleak:libgdk_pixbuf-2.0.so\nleak:libglib-2.0.so\n"
    "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libdbusmenu-glib.so\nleak:libdbusmenu-gtk3.so\n"
    "leak:libayatana-appindicator3.so\nleak:libayatana-indicator3.so\nleak:libnotify.so\n";

// One running launcher with its standard error collected.
class Launcher {
 public:
  Launcher(std::vector<std::string> arguments, const std::map<std::string, std::string>& env) {
    ::signal(SIGPIPE, SIG_IGN);
    platform::ProcessSpec request;
    request.program = launcher_binary();
    request.arguments = std::move(arguments);
    for (const auto& [name, value] : env) request.environment.push_back(name + "=" + value);
    request.stdin_mode = platform::StreamMode::null;
    request.stdout_mode = platform::StreamMode::null;
    request.stderr_mode = platform::StreamMode::pipe;
    auto child = platform::spawn_process(request);
    if (!child) {
      ADD_FAILURE() << "the launcher did not start: " << child.error().message;
      return;
    }
    child_ = std::move(*child);
    reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        auto n = child_.stderr_pipe().read(buf);
        if (!n || *n == 0) break;
        std::lock_guard lock(mu_);
        err_.append(buf, *n);
      }
    });
  }
  ~Launcher() {
    if (!ended()) {
      (void)child_.send_signal(SIGKILL);
      (void)child_.wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool ended() {
    if (child_.pid() < 0) return true;
    auto s = child_.try_wait();
    return !s || s->has_value();
  }
  // The exit code once it ended within `wait`; none otherwise (or when a signal ended it).
  std::optional<int> exit_code(std::chrono::milliseconds wait) {
    if (!wait_until([&] { return ended(); }, wait)) return std::nullopt;
    auto s = child_.wait();
    if (!s) return std::nullopt;
    if (s->signal != 0) {
      std::lock_guard lock(mu_);
      err_ += "[ended by signal " + std::to_string(s->signal) + "]";
      return std::nullopt;
    }
    return s->code;
  }
  std::string err() {
    std::lock_guard lock(mu_);
    return err_;
  }

 private:
  platform::ChildProcess child_;
  std::thread reader_;
  std::mutex mu_;
  std::string err_;
};

// Counts the saves of one file: each is a rename onto its name.
class SaveCounter {
 public:
  SaveCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
    fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  }
  ~SaveCounter() { close(fd_); }
  int count() {
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (char* p = buf; p < buf + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && name_ == e->name) ++count_;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return count_;
  }

 private:
  int fd_ = -1;
  std::string name_;
  int count_ = 0;
};

class DesktopRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensure_session_bus(); !why.empty()) GTEST_SKIP() << why;
    probe_ = std::make_unique<X11Probe>();
    ASSERT_TRUE(probe_->ok());
    fs::create_directories(dir_ / "home");
    // A short runtime folder: socket names have a length limit of about 100 bytes.
    char runtime[] = "/tmp/trt-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    dir_.write("lsan.supp", kLeakSuppressions);
  }

  void TearDown() override {
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  fs::path data() const { return dir_ / "data"; }

  std::map<std::string, std::string> environment() const {
    std::map<std::string, std::string> env{
        {"PATH", "/usr/bin:/bin"},
        {"HOME", (dir_ / "home").string()},
        {"XDG_RUNTIME_DIR", runtime_.string()},
        {"TARNELL_NATIVE_DATA", data().string()},
        {"DISPLAY", std::getenv("DISPLAY")},
        {"DBUS_SESSION_BUS_ADDRESS", std::getenv("DBUS_SESSION_BUS_ADDRESS")},
        {"GDK_BACKEND", "x11"},
        {"NO_AT_BRIDGE", "1"},
        {"GTK_A11Y", "none"},
        {"LSAN_OPTIONS", "suppressions=" + (dir_ / "lsan.supp").string()},
    };
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
      if (const char* v = std::getenv(name)) env[name] = v;
    return env;
  }

  void write_settings(const nlohmann::json& members) {
    nlohmann::json s = members;
    dir_.write("data/settings.json", s.dump(2));
  }
  nlohmann::json read_settings() const {
    std::ifstream in(data() / "settings.json");
    std::stringstream text;
    text << in.rdbuf();
    return nlohmann::json::parse(text.str(), nullptr, false);
  }

  std::optional<X11Window> wait_for_window(bool mapped, std::chrono::milliseconds wait = kLong) {
    std::optional<X11Window> w;
    wait_until([&] {
      w = probe_->find(kTitle);
      return w && w->mapped == mapped;
    }, wait);
    if (w && w->mapped != mapped) return std::nullopt;
    return w;
  }

  TempDir dir_;
  fs::path runtime_;
  std::unique_ptr<X11Probe> probe_;
};

TEST_F(DesktopRunTest, OpensTheWindowWithThePageAndASecondStartHandsOver) {
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  EXPECT_GE(window->width, 1040);
  EXPECT_GE(window->height, 680);
  // The window offers the launcher's icon at every size of the icon theme.
  EXPECT_EQ(probe_->icon_sizes(window->id),
            (std::vector<std::pair<int, int>>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));

  // The page has drawn once the picture holds more than a handful of colours.
  fs::path shot = fs::path(TARNELL_BINARY_DIR) / "screenshots" / "desktop-main.png";
  std::size_t colours = 0;
  wait_until([&] {
    colours = probe_->screenshot(window->id, shot);
    return colours > 50;
  }, kLong);
  EXPECT_GT(colours, 50u) << "the window shows no page";

  // No StatusNotifier watcher on this bus: the launcher runs without its icon and says so.
  EXPECT_TRUE(wait_until([&] { return first.err().find(startup::kNoTrayHostText) != std::string::npos; }, 10s))
      << first.err();

  auto second = run_launcher(launcher_binary(), {"--demo"}, environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(first.ended());
  EXPECT_TRUE(fs::exists(data() / "instance.lock"));
}

TEST_F(DesktopRunTest, TrayStartIsHiddenUntilASecondStartOrTheShowItem) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start());
  Launcher first({"--demo", "--tray"}, environment());
  // The icon registers at the end of the set-up, so by then the window exists.
  ASSERT_TRUE(watcher.wait_for_items(1, kLong)) << first.err();
  EXPECT_EQ(first.err().find(startup::kNoTrayHostText), std::string::npos);
  auto hidden = probe_->find(kTitle);
  EXPECT_FALSE(hidden && hidden->mapped);

  // Demonstration menu: show, reset, quit.
  auto menu = watcher.menu();
  ASSERT_EQ(menu.size(), 3u);
  EXPECT_EQ(menu[0].label, "Открыть Tarnell: Launcher");
  EXPECT_EQ(menu[1].label, "Сбросить демонстрацию");
  EXPECT_EQ(menu[2].label, "Выйти");
  for (auto& e : menu) EXPECT_TRUE(e.enabled) << e.label;
  EXPECT_EQ(watcher.item_property("Title").value_or(""), kTitle);

  auto second = run_launcher(launcher_binary(), {"--tray"}, environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_TRUE(wait_for_window(true, 20s)) << "the second start did not bring the window forward";

  // Hide it again by closing (closeToTray is on by default); the tray's show item brings it back.
  probe_->request_close(probe_->find(kTitle)->id);
  ASSERT_TRUE(wait_for_window(false, 20s));
  ASSERT_TRUE(watcher.click("Открыть Tarnell: Launcher"));
  EXPECT_TRUE(wait_for_window(true, 20s)) << "the show item did not show the window";

  // The quit item ends the launcher with 0.
  ASSERT_TRUE(watcher.click("Выйти"));
  EXPECT_EQ(first.exit_code(kLong), 0) << first.err();
}

TEST_F(DesktopRunTest, NormalModeMenuAndReRegistrationWhenTheWatcherComesBack) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start());
  Launcher first({}, environment());
  ASSERT_TRUE(watcher.wait_for_items(1, kLong)) << first.err();
  auto menu = watcher.menu();
  ASSERT_EQ(menu.size(), 5u);
  std::vector<std::pair<std::string, bool>> expected{{"Открыть Tarnell: Launcher", true},
                                                     {"Tarnell: Launcher", false},
                                                     {"Запуск игры", false},
                                                     {"Загрузка", false},
                                                     {"Выйти", true}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menu[i].label, expected[i].first);
    EXPECT_EQ(menu[i].enabled, expected[i].second) << menu[i].label;
  }

  // A registered item stays registered: it is not made again behind the watcher's back.
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(watcher.items().size(), 1u);

  // The panel restarts: the item registers again with the new watcher.
  watcher.stop();
  ASSERT_TRUE(watcher.start());
  EXPECT_TRUE(watcher.wait_for_items(1, kLong)) << "the icon did not come back";
  EXPECT_EQ(watcher.menu().size(), 5u);
}

TEST_F(DesktopRunTest, CloseHidesToTheTrayAndSavesTheWindowSettings) {
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  probe_->request_close(window->id);
  ASSERT_TRUE(wait_for_window(false, 20s));
  EXPECT_FALSE(first.ended());
  EXPECT_TRUE(wait_until([&] { return fs::exists(data() / "settings.json"); }, 10s));
  // Closing again after showing does the same.
  auto second = run_launcher(launcher_binary(), {"--demo"}, environment());
  EXPECT_EQ(second.exit_code, 0);
  window = wait_for_window(true, 20s);
  ASSERT_TRUE(window);
  probe_->request_close(window->id);
  EXPECT_TRUE(wait_for_window(false, 20s));
  EXPECT_FALSE(first.ended());
}

TEST_F(DesktopRunTest, CloseWithoutCloseToTrayQuitsWithZero) {
  write_settings({{"closeToTray", false}, {"windowWidth", 1100}, {"windowHeight", 700}});
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  EXPECT_EQ(window->width, 1100);
  EXPECT_EQ(window->height, 700);
  // Two quick requests run the quit sequence once; the process ends with 0.
  probe_->request_close(window->id);
  probe_->request_close(window->id);
  EXPECT_EQ(first.exit_code(kLong), 0) << first.err();
  EXPECT_EQ(read_settings().value("closeToTray", true), false);
}

TEST_F(DesktopRunTest, ThreeQuickResizesGiveOneSaveOfTheLastSize) {
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  std::this_thread::sleep_for(1s);  // let the first configure settle

  // The three resizes must reach the program well inside the save delay of each other; on a
  // machine too loaded to send them 100 ms apart the round is repeated.
  int saves = -1;
  for (int round = 0; round < 3 && saves < 0; ++round) {
    SaveCounter counter(data(), "settings.json");
    int base = 1100 + round * 10;
    auto start = std::chrono::steady_clock::now();
    probe_->resize(window->id, base, 700);
    std::this_thread::sleep_for(100ms);
    probe_->resize(window->id, base + 20, 710);
    std::this_thread::sleep_for(100ms);
    probe_->resize(window->id, base + 40, 720);
    bool prompt = std::chrono::steady_clock::now() - start < 300ms;
    // Wait for the save, then long enough for any second one to show.
    wait_until([&] { return counter.count() > 0; }, 20s);
    std::this_thread::sleep_for(1500ms);
    if (prompt) saves = counter.count();
    auto s = read_settings();
    EXPECT_EQ(s.value("windowWidth", 0), base + 40);
    EXPECT_EQ(s.value("windowHeight", 0), 720);
  }
  EXPECT_EQ(saves, 1);
}

TEST_F(DesktopRunTest, ResizeWhileMaximizedKeepsTheLastNormalSize) {
  // A window manager that knows the maximized state, so the toolkit reads it from the window.
  probe_->announce_window_manager();
  write_settings({{"windowWidth", 1240}, {"windowHeight", 780}});
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  std::this_thread::sleep_for(1s);

  probe_->set_maximized(window->id, true, 1280, 900);
  ASSERT_TRUE(wait_until([&] { return read_settings().value("windowMaximized", false); }, 20s))
      << "the maximized state was not saved";
  auto s = read_settings();
  EXPECT_EQ(s.value("windowWidth", 0), 1240);
  EXPECT_EQ(s.value("windowHeight", 0), 780);

  // Back to normal: the flag clears and a new normal size is recorded again.
  probe_->set_maximized(window->id, false, 1100, 720);
  ASSERT_TRUE(wait_until([&] { return !read_settings().value("windowMaximized", true); }, 20s));
  EXPECT_TRUE(wait_until([&] { return read_settings().value("windowWidth", 0) == 1100; }, 20s));
}

TEST_F(DesktopRunTest, HidingToTheTrayShowsABalloonWhoseClickBringsTheWindowBack) {
  NotificationServer notifications;
  ASSERT_TRUE(notifications.start());
  write_settings({{"language", "ru"}});
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  probe_->request_close(window->id);
  ASSERT_TRUE(wait_for_window(false, 20s));
  ASSERT_TRUE(notifications.wait_for_notifications(1, 20s)) << first.err();
  auto n = notifications.notifications().front();
  EXPECT_EQ(n.summary, kTitle);
  EXPECT_EQ(n.body, "Лаунчер свёрнут в трей. Нажмите, чтобы открыть.");
  EXPECT_EQ(n.timeout_ms, 5000);
  ASSERT_GE(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");

  notifications.invoke_action(n.id, "default");
  EXPECT_TRUE(wait_for_window(true, 20s)) << "the balloon's click did not show the window";

  // Closing while hidden shows no second balloon: hide again, then ask to hide once more.
  probe_->request_close(probe_->find(kTitle)->id);
  ASSERT_TRUE(wait_for_window(false, 20s));
  ASSERT_TRUE(notifications.wait_for_notifications(2, 20s));
  probe_->request_close(probe_->find(kTitle)->id);
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(notifications.notifications().size(), 2u);
}

}  // namespace
}  // namespace tarnell::test
