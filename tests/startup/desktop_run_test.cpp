// The real launcher program on a virtual X server with a private session bus: the window with the
// page, the single instance, the tray start, closing to the tray or quitting (and both without a
// notification area), the debounced save of the window settings, the tray icon against a
// StatusNotifier watcher of the test's own, and the periodic upload of stored error reports.
//
// Every wait is on the event it is about (the X server's window reports, the bus services' calls,
// the folder's change reports, the end of the process), bounded only by one generous limit for
// the whole test, below the test runner's own, so that a loaded machine is slow, not failing.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "common/xvfb.hpp"
#include "diagnostics/diagnostics.hpp"
#include "doubles/http_double.hpp"
#include "startup/desktop_run_helpers.hpp"
#include "startup/launcher_run_helpers.hpp"
#include "startup/main_desktop.hpp"
#include "startup/page_desk_app.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarnell: Launcher";
// The limit of one whole test: generous for a loaded machine and a sanitizer build, and below the
// test runner's 300 seconds so that a test that fails says where.
constexpr auto kSafety = 240s;

// The toolkit libraries keep caches for the life of the process; the leak checker of a sanitizer
// build reports them at exit. Those are theirs, not the launcher's.
constexpr const char* kLeakSuppressions =
    "leak:libfontconfig.so\nleak:libpango-1.0.so\nleak:libpangocairo-1.0.so\nleak:libpangoft2-1.0.so\n"
    "leak:libharfbuzz.so\nleak:libgtk-3.so\nleak:libgdk-3.so\nleak:libjavascriptcoregtk-4.1.so\n"
    "leak:libwebkit2gtk-4.1.so\nleak:libcairo.so\nleak:libgdk_pixbuf-2.0.so\nleak:libglib-2.0.so\n"
    "leak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libdbusmenu-glib.so\nleak:libdbusmenu-gtk3.so\n"
    "leak:libayatana-appindicator3.so\nleak:libayatana-indicator3.so\nleak:libnotify.so\n";

class DesktopRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    deadline_ = std::chrono::steady_clock::now() + kSafety;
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

  // The launcher's window once it is shown (or hidden).
  std::optional<X11Window> wait_for_window(bool mapped) { return probe_->wait_for(kTitle, mapped, deadline_); }
  // What is left of the test's limit, for the waits that take a duration.
  std::chrono::milliseconds left() const {
    auto d = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - std::chrono::steady_clock::now());
    return std::max(d, 0ms);
  }

  Deadline deadline_;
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
  EXPECT_EQ(
      probe_->icon_sizes(window->id),
      (std::vector<std::pair<int, int>>{{16, 16}, {24, 24}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));

  // The page has drawn once the picture holds more than a handful of colours; the window gives no
  // report of that, so the picture is taken again until it has.
  fs::path shot = fs::path(TARNELL_BINARY_DIR) / "screenshots" / "desktop-main.png";
  std::size_t colours = 0;
  wait_until(
      [&] {
        colours = probe_->screenshot(window->id, shot);
        return colours > 50;
      },
      left());
  EXPECT_GT(colours, 50u) << "the window shows no page";

  // No StatusNotifier watcher on this bus: the launcher runs without its icon and says so.
  EXPECT_TRUE(first.wait_for_err(startup::kNoTrayHostText, deadline_)) << first.err();

  auto second = run_launcher(launcher_binary(), {"--demo"}, environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  EXPECT_FALSE(first.ended());
  EXPECT_TRUE(fs::exists(data() / "instance.lock"));
}

TEST_F(DesktopRunTest, TrayStartIsHiddenUntilASecondStartOrTheShowItem) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start(left()));
  Launcher first({"--demo", "--tray"}, environment());
  // The icon registers at the end of the set-up, so by then the window exists.
  ASSERT_TRUE(watcher.wait_for_items(1, left())) << first.err();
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
  EXPECT_TRUE(wait_for_window(true)) << "the second start did not bring the window forward";

  // Hide it again by closing (closeToTray is on by default); the tray's show item brings it back.
  probe_->request_close(probe_->find(kTitle)->id);
  ASSERT_TRUE(wait_for_window(false));
  ASSERT_TRUE(watcher.click("Открыть Tarnell: Launcher"));
  EXPECT_TRUE(wait_for_window(true)) << "the show item did not show the window";

  // The quit item ends the launcher with 0.
  ASSERT_TRUE(watcher.click("Выйти"));
  EXPECT_EQ(first.exit_code(deadline_), 0) << first.err();
}

// Without a notification area nothing could bring a hidden window back: a tray start shows the
// window, and a close quits through the quit sequence although closeToTray is on.
TEST_F(DesktopRunTest, WithoutANotificationAreaATrayStartShowsTheWindow) {
  write_settings({{"windowWidth", 1100}, {"windowHeight", 700}});
  Launcher first({"--demo", "--tray"}, environment());
  ASSERT_TRUE(first.wait_for_err(startup::kNoTrayHostText, deadline_)) << first.err();
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << "a tray start without a notification area left the window hidden: " << first.err();
  EXPECT_EQ(window->width, 1100);
}

TEST_F(DesktopRunTest, WithoutANotificationAreaCloseQuitsAndSavesTheWindowSettings) {
  write_settings({{"closeToTray", true}, {"windowWidth", 1100}, {"windowHeight", 700}});
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  ASSERT_TRUE(first.wait_for_err(startup::kNoTrayHostText, deadline_)) << first.err();
  SaveCounter saves(data(), "settings.json");
  probe_->request_close(window->id);
  EXPECT_EQ(first.exit_code(deadline_), 0) << "the close did not quit: " << first.err();
  // The quit sequence saved the window settings on its way out.
  EXPECT_GE(saves.count(), 1);
  auto s = read_settings();
  EXPECT_EQ(s.value("closeToTray", false), true);
  EXPECT_EQ(s.value("windowWidth", 0), 1100);
}

TEST_F(DesktopRunTest, NormalModeMenuAndReRegistrationWhenTheWatcherComesBack) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start(left()));
  write_settings({{"language", "ru"}});
  Launcher first({}, environment());
  ASSERT_TRUE(watcher.wait_for_items(1, left())) << first.err();
  // The menu is made with placeholder labels and takes the launcher's state, in the page's
  // language, once the page has sent `ready`; on a loaded machine that can come before or after the
  // icon registers, so the test waits for the state's labels.
  std::vector<std::pair<std::string, bool>> expected{{"Открыть лаунчер", true},
                                                     {"Клиент не установлен", false},
                                                     {"Запуск игры", false},
                                                     {"Приостановить загрузку", false},
                                                     {"Выход", true}};
  std::vector<TrayMenuEntry> menu;
  wait_until(
      [&] {
        menu = watcher.menu();
        return menu.size() == 5u && menu[1].label == expected[1].first;
      },
      left());
  ASSERT_EQ(menu.size(), 5u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(menu[i].label, expected[i].first);
    EXPECT_EQ(menu[i].enabled, expected[i].second) << menu[i].label;
  }

  // A registered item stays registered: it is not made again behind the watcher's back (the
  // launcher looks every 2 seconds; a new item would register within that).
  std::this_thread::sleep_for(5s);
  EXPECT_EQ(watcher.items().size(), 1u);

  // The panel restarts: the item registers again with the new watcher.
  watcher.stop();
  ASSERT_TRUE(watcher.start(left()));
  EXPECT_TRUE(watcher.wait_for_items(1, left())) << "the icon did not come back";
  EXPECT_EQ(watcher.menu().size(), 5u);
}

TEST_F(DesktopRunTest, CloseHidesToTheTrayAndSavesTheWindowSettings) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start(left()));
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  ASSERT_TRUE(watcher.wait_for_items(1, left())) << first.err();
  SaveCounter saves(data(), "settings.json");
  probe_->request_close(window->id);
  ASSERT_TRUE(wait_for_window(false)) << first.err();
  EXPECT_TRUE(saves.wait_for(1, deadline_)) << "the window settings were not saved";
  EXPECT_FALSE(first.ended());
  // Closing again after showing does the same.
  auto second = run_launcher(launcher_binary(), {"--demo"}, environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  window = wait_for_window(true);
  ASSERT_TRUE(window) << "the second start did not bring the window forward: " << first.err();
  probe_->request_close(window->id);
  EXPECT_TRUE(wait_for_window(false));
  EXPECT_TRUE(saves.wait_for(2, deadline_));
  EXPECT_FALSE(first.ended());
}

// A launcher started again for a channel change, or by a launcher update's start check (with its
// token), waits for the lock of the one before it, rather than handing over to it and ending, and
// opens its window once that one has quit.
TEST_F(DesktopRunTest, ARestartedLauncherWaitsForTheLockOfItsStarter) {
  write_settings({{"closeToTray", false}});
  for (std::string_view variable : {startup::kRestartHandoverVariable, platform::kUpdateTokenVariable}) {
    SCOPED_TRACE(variable);
    Launcher first({"--demo"}, environment());
    auto window = wait_for_window(true);
    ASSERT_TRUE(window) << first.err();
    // Through env(1): a child of the tests' process starter is never given the update token.
    Launcher restarted({std::string(variable) + "=1", launcher_binary().string(), "--demo"}, environment(),
                       "/usr/bin/env");
    // An ordinary second start has ended by the time it returns; this one is still waiting.
    auto second = run_launcher(launcher_binary(), {"--demo"}, environment());
    EXPECT_EQ(second.exit_code, 0) << second.err;
    EXPECT_FALSE(restarted.ended()) << restarted.err();

    probe_->request_close(window->id);
    EXPECT_EQ(first.exit_code(deadline_), 0) << first.err();
    // The first launcher has ended: the window shown now is the restarted one's.
    auto next = wait_for_window(true);
    ASSERT_TRUE(next) << restarted.err();
    EXPECT_FALSE(restarted.ended());
    probe_->request_close(next->id);
    EXPECT_EQ(restarted.exit_code(deadline_), 0) << restarted.err();
    // The restarted launcher's window is gone before the next round looks for a window.
    ASSERT_TRUE(wait_until([&] { return !probe_->find(kTitle); }, left()));
  }
}

TEST(RestartedLauncher, StartsTheProgramWithTheHandOverVariableOrSaysWhy) {
  TempDir dir;
  // The script writes its record whole and renames it into place last.
  dir.write("env.sh", "#!/bin/sh\n{ printf '%s|' \"$@\"; echo; env; } > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.env\"\n");
  fs::permissions(dir / "env.sh", fs::perms::owner_all);
  ASSERT_TRUE(startup::start_restarted_launcher(dir / "env.sh", {"--tray", "gui"}));
  ASSERT_TRUE(wait_until([&] { return fs::exists(dir / "env.sh.env"); }, 60s));
  std::ifstream env(dir / "env.sh.env");
  std::stringstream text;
  text << env.rdbuf();
  EXPECT_TRUE(text.str().starts_with("--tray|gui|\n")) << text.str();
  EXPECT_NE(text.str().find("\n" + std::string(startup::kRestartHandoverVariable) + "=1\n"), std::string::npos);

  auto failed = startup::start_restarted_launcher(dir / "missing-program", {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, startup::kRestartFailedText);
}

TEST_F(DesktopRunTest, CloseWithoutCloseToTrayQuitsWithZero) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start(left()));
  write_settings({{"closeToTray", false}, {"windowWidth", 1100}, {"windowHeight", 700}});
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  EXPECT_EQ(window->width, 1100);
  EXPECT_EQ(window->height, 700);
  // Two quick requests run the quit sequence once; the process ends with 0.
  probe_->request_close(window->id);
  probe_->request_close(window->id);
  EXPECT_EQ(first.exit_code(deadline_), 0) << first.err();
  EXPECT_EQ(read_settings().value("closeToTray", true), false);
}

TEST_F(DesktopRunTest, ThreeQuickResizesGiveOneSaveOfTheLastSize) {
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  std::this_thread::sleep_for(1s);  // let the first configure settle

  // The three resizes must reach the program well inside the save delay of each other; on a
  // machine too loaded to send them 100 ms apart the round is repeated. The debounce itself is a
  // matter of time, so this test alone measures it.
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
    EXPECT_TRUE(counter.wait_for(1, deadline_)) << "no save";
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

  SaveCounter saves(data(), "settings.json");
  probe_->set_maximized(window->id, true, 1280, 900);
  ASSERT_TRUE(saves.wait_for(1, deadline_)) << "the maximized state was not saved";
  auto s = read_settings();
  EXPECT_TRUE(s.value("windowMaximized", false));
  EXPECT_EQ(s.value("windowWidth", 0), 1240);
  EXPECT_EQ(s.value("windowHeight", 0), 780);

  // Back to normal: the flag clears and a new normal size is recorded again.
  probe_->set_maximized(window->id, false, 1100, 720);
  ASSERT_TRUE(saves.wait_for(2, deadline_));
  s = read_settings();
  EXPECT_FALSE(s.value("windowMaximized", true));
  EXPECT_EQ(s.value("windowWidth", 0), 1100);
}

TEST_F(DesktopRunTest, HidingToTheTrayShowsABalloonWhoseClickBringsTheWindowBack) {
  StatusNotifierWatcher watcher;
  ASSERT_TRUE(watcher.start(left()));
  NotificationServer notifications;
  ASSERT_TRUE(notifications.start(left()));
  write_settings({{"language", "ru"}});
  Launcher first({"--demo"}, environment());
  auto window = wait_for_window(true);
  ASSERT_TRUE(window) << first.err();
  ASSERT_TRUE(watcher.wait_for_items(1, left())) << first.err();
  probe_->request_close(window->id);
  ASSERT_TRUE(wait_for_window(false));
  ASSERT_TRUE(notifications.wait_for_notifications(1, left())) << first.err();
  auto n = notifications.notifications().front();
  EXPECT_EQ(n.summary, kTitle);
  EXPECT_EQ(n.body, "Лаунчер свёрнут в трей. Нажмите, чтобы открыть.");
  EXPECT_EQ(n.timeout_ms, 5000);
  ASSERT_GE(n.actions.size(), 2u);
  EXPECT_EQ(n.actions[0], "default");

  notifications.invoke_action(n.id, "default");
  EXPECT_TRUE(wait_for_window(true)) << "the balloon's click did not show the window";

  // Closing while hidden shows no balloon. Hide again, then ask to hide once more; that close
  // saves the settings first, so once the save is seen its balloon, had there been one, is on its
  // way. A third hide then shows a balloon over the same connection, after any such one.
  probe_->request_close(probe_->find(kTitle)->id);
  ASSERT_TRUE(wait_for_window(false));
  ASSERT_TRUE(notifications.wait_for_notifications(2, left()));
  SaveCounter saves(data(), "settings.json");
  probe_->request_close(probe_->find(kTitle)->id);
  ASSERT_TRUE(saves.wait_for(1, deadline_));
  auto second = run_launcher(launcher_binary(), {"--demo"}, environment());
  EXPECT_EQ(second.exit_code, 0) << second.err;
  ASSERT_TRUE(wait_for_window(true));
  probe_->request_close(probe_->find(kTitle)->id);
  ASSERT_TRUE(notifications.wait_for_notifications(3, left()));
  auto shown = notifications.notifications();
  EXPECT_EQ(shown.size(), 3u) << "a close while hidden showed a balloon";
}

// The page's first `ready` starts the periodic task; its tenth tick (30 s on) uploads the stored
// reports when the player has switched automatic reports on.
TEST_F(DesktopRunTest, StoredErrorReportsAreSentByThePeriodicTaskWhenAutomaticReportsAreOn) {
  HttpDouble receiver({.tls = true});
  receiver.route("POST", "/diagnostics/ingest", [](const RecordedRequest& r) {
    auto body = nlohmann::json::parse(r.body, nullptr, false);
    return Response::json(200, nlohmann::json{{"accepted", body.value("id", "")}}.dump());
  });
  const std::string ingest = receiver.url("/diagnostics/ingest");
  dir_.write("app/launcher.json", nlohmann::json{{"gameExecutable", "system/L2.exe"},
                                                 {"releaseUrl", ""},
                                                 {"standalone", true},
                                                 {"testDiagnostics", true},
                                                 {"diagnosticsUrl", ingest}}
                                      .dump());
  write_settings({{"autoErrorReports", true}});
  auto client = diagnostics::new_report_client(data() / "diagnostics" / "live", ingest, false);
  ASSERT_TRUE(client) << client.error().full_text();
  diagnostics::Context context{std::string(32, 'c'), "2.1.21", "", "", "linux", "x86_64", "uk", std::nullopt};
  diagnostics::ReportRequest request{context, "launcher", "operation", "NATIVE_ERROR", "Ошибка", "", false};
  auto id = diagnostics::record_diagnostic_report(*client, request);
  ASSERT_TRUE(id && *id);

  auto env = environment();
  env["SSL_CERT_FILE"] = TestCa::get().ca_file().string();
  // The configuration lies beside a copy of the program, as an installed launcher's does.
  Launcher launcher({}, env, copy_launcher_into(dir_ / "app"));
  ASSERT_TRUE(wait_for_window(true)) << launcher.err();
  ASSERT_TRUE(receiver.wait_for_requests(1, left())) << "no report arrived; launcher said:\n" << launcher.err();
  auto sent = nlohmann::json::parse(receiver.requests().front().body, nullptr, false);
  EXPECT_EQ(sent.value("id", ""), **id);
  // Accepted, so the stored file is gone.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(data() / "diagnostics" / "live" / (**id + ".json")); }, left()));
}

}  // namespace
}  // namespace tarnell::test
