#pragma once
// The launcher's desktop run in the test's own process, driven from beside the toolkit's thread:
// the application handle that the page's `ready` brings along, commands posted through the page's
// bridge, and the end of the run however a test step leaves it.

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/shell.hpp"
#include "session/services_api.hpp"

namespace tarnell::test {

// Posts one command through the main window's page bridge, as the page's controls do.
void post(const platform::App& app, const nlohmann::json& command);

// While it lives, the page's `ready` hands the application to the test instead of running the
// controller's steps, so that no service of the configuration is reached; the command it replaced
// comes back at its end.
class ReadyCatcher {
 public:
  ReadyCatcher();
  ~ReadyCatcher();
  ReadyCatcher(const ReadyCatcher&) = delete;
  ReadyCatcher& operator=(const ReadyCatcher&) = delete;

  // The application of the first `ready` not taken yet; none when `wait` passed first.
  std::optional<platform::App> wait(std::chrono::milliseconds wait);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::App> app;
  };
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
  session::ServicesApi::Command saved_;
};

// Every way out of a test's steps ends the loop (with 1 unless `closed` says the steps closed the
// window themselves) and lets the test's handle go at once: the application is released on its
// loop's thread.
struct FinishRun {
  platform::App& app;
  bool closed = false;
  ~FinishRun();
};

}  // namespace tarnell::test
