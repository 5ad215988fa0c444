#include "startup/page_window_helpers.hpp"

#include <gtest/gtest.h>

namespace tarnell::test {

void post(const platform::App& app, const nlohmann::json& command) {
  auto window = app.get_window("main");
  ASSERT_TRUE(window);
  ASSERT_TRUE(window->eval("window.tarnellNativeBridge.postMessage(" + command.dump() + ")"));
}

ReadyCatcher::ReadyCatcher() : saved_(session::services_api().run_ready_command) {
  session::services_api().run_ready_command = [slot = slot_](const platform::App& app, const session::Host&,
                                                             nlohmann::json) -> Task<Status> {
    {
      std::lock_guard lock(slot->mu);
      slot->app = app;
    }
    slot->cv.notify_all();
    co_return Status{};
  };
}

ReadyCatcher::~ReadyCatcher() { session::services_api().run_ready_command = saved_; }

std::optional<platform::App> ReadyCatcher::wait(std::chrono::milliseconds wait) {
  std::unique_lock lock(slot_->mu);
  if (!slot_->cv.wait_for(lock, wait, [&] { return slot_->app.has_value(); })) return std::nullopt;
  return std::exchange(slot_->app, std::nullopt);
}

FinishRun::~FinishRun() {
  if (!closed) (void)app.run_on_main([](const platform::App& a) { a.exit(1); });
  app = platform::App();
}

}  // namespace tarnell::test
