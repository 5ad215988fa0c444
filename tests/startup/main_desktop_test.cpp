// The window geometry rules, the fit on the monitor's work area, the navigation filter and the
// session hooks that the desktop run gives the session.

#include <gtest/gtest.h>

#include "startup/main_desktop.hpp"
#include "support/async.hpp"

namespace tarnell::startup {
namespace {

// Builds a host with default settings and a services record whose hooks are still unset, which is
// the state the hook test starts from.
context::Host hooks_host() {
  context::Host host;
  context::LauncherState state;
  state.settings = core::default_settings();
  host.state = std::make_shared<context::StateLock>(std::move(state));
  host.services = std::make_shared<context::SessionServices>();
  host.demo_stop = std::make_shared<std::atomic<bool>>(false);
  return host;
}

TEST(DesktopSessionHooks, TheDesktopRunInstallsItsRecordAndRefusesNone) {
  Runtime runtime(1);
  context::Host host = hooks_host();
  // The desktop host works on a clone, yet the checks below read the original host's services: the
  // clone has to share that record, or an installed hook would not show up here.
  auto desktop = make_desktop_host(context::clone_host(host));
  // A null record is refused with an error and leaves the hooks unset, so the later install starts
  // from an untouched record.
  Status installed = desktop->install_session_hooks(nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "Сессия запущена без обработчиков");
  EXPECT_EQ(host.services->hooks, nullptr);
  EXPECT_TRUE(desktop->install_session_hooks(desktop_session_hooks(desktop, runtime.executor())));
  EXPECT_NE(host.services->hooks, nullptr);
}

// Expected sizes are logical: the physical size divided by the scale, rounded to nearest. At scale
// 1.5, 1950 x 1230 gives 1300 x 820, and 1861 / 1.5 = 1240.67 gives 1241. The size cases sit on
// the edges: a width of 1039 is one below the minimum of 1040, and a height of 4321 is one above
// the largest accepted 4320.
TEST(WindowGeometry, RecordsSizeAndMaximizedStateByTheRules) {
  struct Case {
    const char* what;
    WindowFacts facts;
    bool changed;
    std::uint32_t width, height;
    bool maximized;
  };
  // clang-format off
  const Case cases[] = {
      {"plain resize", {.physical = platform::Size{1300, 800}}, true, 1300, 800, false},
      {"same size", {.physical = platform::Size{1240, 780}}, false, 1240, 780, false},
      {"scale 1.5", {.scale = 1.5, .physical = platform::Size{1950, 1230}}, true, 1300, 820, false},
      {"scale 1.5, rounded to nearest", {.scale = 1.5, .physical = platform::Size{1861, 1170}}, true, 1241, 780, false},
      {"scale below 0.5 counts as 0.5", {.scale = 0.25, .physical = platform::Size{600, 400}}, true, 1200, 800, false},
      {"too narrow", {.physical = platform::Size{1039, 800}}, false, 1240, 780, false},
      {"too tall", {.physical = platform::Size{1300, 4321}}, false, 1240, 780, false},
      {"largest", {.physical = platform::Size{7680, 4320}}, true, 7680, 4320, false},
      {"maximized keeps the normal size", {.maximized = true, .physical = platform::Size{1920, 1080}}, true, 1240,
       780, true},
      {"minimized records nothing", {.minimized = true, .maximized = true, .physical = platform::Size{1300, 800}},
       false, 1240, 780, false},
      {"hidden records nothing", {.visible = false, .physical = platform::Size{1300, 800}}, false, 1240, 780, false},
      {"no size: only the flag", {.maximized = false}, false, 1240, 780, false},
  };
  // clang-format on
  for (const auto& c : cases) {
    // Fresh settings for each case, so a size recorded by one row cannot hide a missing change in
    // the next.
    core::Settings s;  // 1240 x 780, not maximized
    // The result tells whether anything changed; the three checks after it prove that a false
    // result also left the settings alone.
    EXPECT_EQ(record_window_geometry(s, c.facts), c.changed) << c.what;
    EXPECT_EQ(s.windowWidth, c.width) << c.what;
    EXPECT_EQ(s.windowHeight, c.height) << c.what;
    EXPECT_EQ(s.windowMaximized, c.maximized) << c.what;
  }
  // Out of range: the size is ignored, the maximized flag still changes.
  core::Settings s;
  // Starts as maximized so that the flag has something to change while the width of 1039 is being
  // refused.
  s.windowMaximized = true;
  EXPECT_TRUE(record_window_geometry(s, {.physical = platform::Size{1039, 700}}));
  EXPECT_FALSE(s.windowMaximized);
  EXPECT_EQ(s.windowWidth, 1240u);
}

// The work area is divided by the scale before the comparison, and nullopt means the size can
// stay. In the last case 1000 x 600 at 0.5 gives 2000 x 1200, which cuts both sides; an unclamped
// 0.1 would give 10000 x 6000 and cut nothing.
TEST(WindowGeometry, FitsTheSettingsOnTheMonitorsWorkArea) {
  // Fits: nothing to do.
  EXPECT_EQ(fit_to_work_area(1240, 780, {0, 0, 1920, 1040}, 1.0), std::nullopt);
  // Too large: the work area.
  EXPECT_EQ(fit_to_work_area(2500, 1400, {0, 0, 1920, 1040}, 1.0), (platform::Size{1920, 1040}));
  // Only one side too large: that side shrinks, the other stays.
  EXPECT_EQ(fit_to_work_area(1300, 1400, {0, 0, 1920, 1040}, 1.0), (platform::Size{1300, 1040}));
  // A small screen at scale 1.5 (logical 910 x 485) is raised to the minimum.
  EXPECT_EQ(fit_to_work_area(1240, 780, {0, 0, 1366, 728}, 1.5), (platform::Size{1040, 680}));
  // A scale below 0.5 counts as 0.5.
  EXPECT_EQ(fit_to_work_area(3000, 1500, {0, 0, 1000, 600}, 0.1), (platform::Size{2000, 1200}));
}

TEST(MainWindow, NavigationStaysOnTheApplicationsOrigin) {
  EXPECT_TRUE(allow_navigation("tarnell://app"));
  EXPECT_TRUE(allow_navigation("tarnell://app/"));
  EXPECT_TRUE(allow_navigation("tarnell://app/index.html?x=1#top"));
  EXPECT_TRUE(allow_navigation("tarnell://app?q"));
  EXPECT_FALSE(allow_navigation("tarnell://app:8080/"));
  EXPECT_FALSE(allow_navigation("tarnell://user@app/"));
  EXPECT_FALSE(allow_navigation("tarnell://user:pw@app/"));
  EXPECT_FALSE(allow_navigation("tarnell://apps/"));
  EXPECT_FALSE(allow_navigation("tarnell://app.example/"));
  EXPECT_FALSE(allow_navigation("https://example.com/"));
  EXPECT_FALSE(allow_navigation("http://app/"));
}

}  // namespace
}  // namespace tarnell::startup
