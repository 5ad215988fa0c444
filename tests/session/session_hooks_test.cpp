// The session hooks record: every member is required, and the refusal names the one left empty.

#include "session/context.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <utility>
#include <vector>

#include "session/page_desk_helpers.hpp"

namespace tarnell::session {
namespace {

TEST(SessionHooks, EveryMemberIsRequiredAndTheRefusalNamesIt) {
  const std::vector<std::pair<const char*, std::function<void(SessionHooks&)>>> members = {
      {"page_desk", [](SessionHooks& h) { h.page_desk = nullptr; }},
      {"check_page_ready", [](SessionHooks& h) { h.check_page_ready = nullptr; }},
      {"run_launcher_update_step", [](SessionHooks& h) { h.run_launcher_update_step = nullptr; }},
      {"run_launcher_update_command", [](SessionHooks& h) { h.run_launcher_update_command = nullptr; }},
      {"start_background_task", [](SessionHooks& h) { h.start_background_task = nullptr; }},
      {"game_window", [](SessionHooks& h) { h.game_window = nullptr; }},
      {"begin_quit", [](SessionHooks& h) { h.begin_quit = nullptr; }},
      {"refresh_tray", [](SessionHooks& h) { h.refresh_tray = nullptr; }},
      {"refresh_tray_progress", [](SessionHooks& h) { h.refresh_tray_progress = nullptr; }},
  };
  EXPECT_TRUE(check_session_hooks(test::test_session_hooks()));
  for (const auto& [name, clear] : members) {
    SessionHooks hooks = test::test_session_hooks();
    clear(hooks);
    SessionServices runtime;
    Status installed = install_session_hooks(runtime, hooks);
    ASSERT_FALSE(installed) << name;
    EXPECT_EQ(installed.error().message, std::string("Сессия запущена без обработчика «") + name + "»");
    EXPECT_EQ(runtime.hooks, nullptr) << name;
  }
}

}  // namespace
}  // namespace tarnell::session
