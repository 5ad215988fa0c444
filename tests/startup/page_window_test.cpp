// The page's window commands and links in the real window: the launcher's desktop run in this
// process on the test's virtual X server under a real window manager, with commands posted through
// the page's own bridge exactly as the page's title-bar buttons and links post them. Minimize,
// maximize and restore, a drag of the title bar, the community links through a fake xdg-open on
// PATH, and close.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "core/model_config.hpp"
#include "core/model_settings.hpp"
#include "platform/process.hpp"
#include "release/release_server_helpers.hpp"
#include "context/launcher_context.hpp"
#include "startup/main_desktop.hpp"
#include "startup/page_window_helpers.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kTitle = "Tarnell: Launcher";
constexpr auto kSafety = 200s;

bool has(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

class PageWindowTest : public PageWindowFixture {
 protected:
  PageWindowTest() : PageWindowFixture(kSafety) {}
  void SetUp() override {
    PageWindowFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The desktop's opener: records the address it was given, one line per call.
    dir_.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir_ / "opened.txt").string() + "\"\n");
    fs::permissions(dir_ / "bin/xdg-open", fs::perms::owner_all);
  }

  context::Host make_host() {
    context::Host host = window_test_host(dir_.path());
    host.config.siteUrl = "https://tarnell.example/";
    host.config.links =
        nlohmann::json{{"discord", "https://discord.example/invite"}, {"telegram", "http://t.example/x"}};
    host.state->with([](context::LauncherState& s) { s.settings.theme = "dark"; });
    return host;
  }

  // The checks in the running window, on the driver's thread.
  void steps(const platform::App& app);
};

TEST_F(PageWindowTest, TitleBarCommandsMoveTheWindowAndLinksOpenThroughTheDesktop) {
  EnvGuard path("PATH", (dir_ / "bin").string() + ":/usr/bin:/bin");

  ReadyCatcher ready;
  int code = run_desktop_with_steps(ready, ready.desktop_host(make_host()), left(),
                                    [&](const platform::App& app) { steps(app); });
  EXPECT_EQ(code, 0);
}

void PageWindowTest::steps(const platform::App& app) {
  std::optional<X11Window> window;
  ASSERT_TRUE(wait_until([&] { return (window = probe_->find_client(kTitle)) && window->mapped; }, left()));
  const unsigned long id = window->id;

  // Minimize, then bring it back the way the tray or a second start does.
  post(app, {{"command", "window"}, {"action", "minimize"}});
  EXPECT_TRUE(
      wait_until([&] { return probe_->iconic(id) || has(probe_->net_wm_state(id), "_NET_WM_STATE_HIDDEN"); }, left()));
  startup::show_main_window(app);
  ASSERT_TRUE(wait_until(
      [&] { return (window = probe_->find_client(kTitle)) && window->mapped && !probe_->iconic(id); }, left()));

  // Maximize and restore.
  post(app, {{"command", "window"}, {"action", "maximize"}});
  EXPECT_TRUE(wait_until([&] { return has(probe_->net_wm_state(id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, left()));
  post(app, {{"command", "window"}, {"action", "maximize"}});
  EXPECT_TRUE(wait_until([&] { return !has(probe_->net_wm_state(id), "_NET_WM_STATE_MAXIMIZED_VERT"); }, left()));

  // Drag the title bar: press on its drag area, the page asks for the move, the pointer moves.
  ASSERT_TRUE(wait_until([&] { return (window = probe_->find_client(kTitle)) && window->mapped; }, left()));
  const X11Window before = *window;
  const int grab_x = before.x + before.width / 2, grab_y = before.y + 20;
  auto moved = [&] {
    auto now = probe_->find_client(kTitle);
    return now && now->x <= before.x - 30 && now->y >= before.y + 20;
  };
  probe_->pointer_move(grab_x, grab_y);
  probe_->pointer_button(true);
  post(app, {{"command", "window"}, {"action", "drag"}});
  // The pointer goes on moving until the window follows it (the move starts when the window
  // manager has taken the pointer).
  bool followed = false;
  for (int step = 1; step <= 200 && !followed; ++step) {
    probe_->pointer_move(grab_x - std::min(step, 40) * 3, grab_y + std::min(step, 40) * 2);
    followed = wait_until(moved, 50ms);
  }
  probe_->pointer_button(false);
  EXPECT_TRUE(followed) << "the window stayed at " << before.x << "," << before.y;

  // Community links go to the desktop's opener; one that is not https never reaches it.
  post(app, {{"command", "open"}, {"target", "telegram"}});
  post(app, {{"command", "open"}, {"target", "discord"}});
  post(app, {{"command", "open"}, {"target", "site"}});
  // Each command runs as a task of its own, so the two openers may finish in either order.
  auto opened = [&] {
    std::vector<std::string> lines;
    std::istringstream in(file_bytes(dir_ / "opened.txt"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
  };
  EXPECT_TRUE(wait_until([&] { return opened().size() >= 2; }, left()));
  EXPECT_EQ(opened(),
            (std::vector<std::string>{"https://discord.example/invite", "https://tarnell.example/?theme=dark"}));
}

}  // namespace
}  // namespace tarnell::test
