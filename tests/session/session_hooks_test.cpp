// The session hooks record: the runtime takes the record it is given and refuses none.

#include "session/context.hpp"

#include <gtest/gtest.h>

#include "session/page_desk_helpers.hpp"

namespace tarnell::session {
namespace {

TEST(SessionHooks, TheRuntimeTakesTheRecordAndRefusesNone) {
  SessionServices runtime;
  Status installed = install_session_hooks(runtime, nullptr);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().message, "Сессия запущена без обработчиков");
  EXPECT_EQ(runtime.hooks, nullptr);
  auto hooks = test::test_session_hooks();
  ASSERT_TRUE(install_session_hooks(runtime, hooks));
  EXPECT_EQ(runtime.hooks, hooks);
}

}  // namespace
}  // namespace tarnell::session
