#pragma once
// The launcher's desktop run in the test's own process, driven from beside the toolkit's thread:
// the application handle that the page's `ready` brings along, commands posted through the page's
// bridge, and the end of the run however a test step leaves it.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/adjustable_hooks.hpp"
#include "common/env_guard.hpp"
#include "common/temp_dir.hpp"
#include "common/x11_probe.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "context/launcher_context.hpp"
#include "context/session_hooks.hpp"
#include "startup/desktop_run.hpp"

namespace tarnell::test {

// The window manager the window tests run under: Debian's openbox, its home in `home`, stopped
// with the object.
class WindowManager {
 public:
  WindowManager() = default;
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager();

  // Starts it and waits within `wait` until `probe`'s display has it; `missing` says the package
  // is not installed (the test then skips).
  Status start(const std::filesystem::path& home, const X11Probe& probe, std::chrono::milliseconds wait);
  bool missing = false;

 private:
  platform::ChildProcess child_;
};

// What a window test runs beside the launcher: the virtual display, a private session bus, a
// probe of the display, the window manager (its home in `home`) and a short runtime folder
// (socket names have a length limit of about 100 bytes), removed with the object.
class WindowTestBed {
 public:
  WindowTestBed() = default;
  WindowTestBed(const WindowTestBed&) = delete;
  WindowTestBed& operator=(const WindowTestBed&) = delete;
  ~WindowTestBed();

  // Starts them within `wait`: an empty text when all runs, else why the test cannot run here
  // (a skip); an error when one of them failed.
  Result<std::string> start(const std::filesystem::path& home, std::chrono::milliseconds wait);

  X11Probe& probe() { return *probe_; }
  const std::filesystem::path& runtime() const { return runtime_; }

 private:
  std::unique_ptr<X11Probe> probe_;
  WindowManager wm_;
  std::filesystem::path runtime_;
};

// The fixture of the page window tests: the test bed in a temporary folder, started before each
// test (which is skipped where it cannot run), the environment of the launcher in that folder
// (home, runtime, configuration and data folders, the toolkit's X11 backend), and one limit for
// the whole test.
class PageWindowFixture : public ::testing::Test {
 protected:
  explicit PageWindowFixture(std::chrono::seconds safety) : safety_(safety) {}
  void SetUp() override;
  // What is left of the test's limit.
  std::chrono::milliseconds left() const;

  TempDir dir_;
  WindowTestBed bed_;
  X11Probe* probe_ = nullptr;
  std::filesystem::path runtime_;

 private:
  std::chrono::seconds safety_;
  std::chrono::steady_clock::time_point deadline_;
  std::vector<std::unique_ptr<EnvGuard>> environment_;
};

// A launcher context for a window test in `root`: the data folder `root`/data and the program
// folder `root`/program made, the built-in configuration, the channel's default settings with
// close-to-tray off (closing the window ends the run), and fresh shared records.
context::Host window_test_host(const std::filesystem::path& root);

// Posts one command through the main window's page bridge, as the page's controls do.
void post(const platform::App& app, const nlohmann::json& command);

// The desktop run's host for `host`, whose session hooks `adjust` changes after the run built
// them and before they are installed.
std::shared_ptr<startup::DesktopHost> hooked_desktop_host(context::Host host,
                                                          std::function<void(AdjustableHooks&)> adjust);

// The page's `ready` hands the application to the test and, unless told to go on, serves the page
// no further (its readiness check answers no), so that no service of the configuration is
// reached. Going on, the rest of `ready` runs as in the program, with the program's own
// readiness check. The demonstration's `ready`, which skips that check, hands the application
// over on its content refresh and always goes on.
class ReadyCatcher {
 public:
  enum class Then { stop, go_on };
  explicit ReadyCatcher(Then then = Then::stop) : then_(then) {}
  ReadyCatcher(const ReadyCatcher&) = delete;
  ReadyCatcher& operator=(const ReadyCatcher&) = delete;

  // The desktop run's host for `host` with this catcher as its page-readiness check, and the hooks
  // changed by `also` when given.
  std::shared_ptr<startup::DesktopHost> desktop_host(context::Host host,
                                                     std::function<void(AdjustableHooks&)> also = {});

  // The application of the first `ready` not taken yet; none when `wait` passed first.
  std::optional<platform::App> wait(std::chrono::milliseconds wait);

 private:
  struct Slot {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<platform::App> app;
  };
  Then then_;
  std::shared_ptr<Slot> slot_ = std::make_shared<Slot>();
};

// Reads what the page shows in the real window: an expression evaluated in the page, its JSON
// value sent back through the page's bridge as the name of a command that the router refuses,
// whose notice the reader takes from the run's page outlet (and keeps from the other notices).
class PageReader {
 public:
  PageReader() = default;
  PageReader(const PageReader&) = delete;
  PageReader& operator=(const PageReader&) = delete;

  // Puts the reader on the run's page outlet; for the `also` of ReadyCatcher::desktop_host.
  std::function<void(AdjustableHooks&)> hook();

  // The value of the script expression `expression` in the page (null for undefined; {"error":
  // text} when it throws), or none when it did not come back within `wait`.
  std::optional<nlohmann::json> read(const platform::App& app, const std::string& expression,
                                     std::chrono::milliseconds wait);
  // Reads `expression` again and again until it is `want`; false when `wait` passed first (the
  // last value read is in `last`).
  bool wait_for(const platform::App& app, const std::string& expression, const nlohmann::json& want,
                std::chrono::milliseconds wait);
  nlohmann::json last;

  // The page messages of the run so far (type and data), the reader's own notices left out.
  std::vector<std::pair<std::string, nlohmann::json>> messages() const;

 private:
  struct Shared {
    mutable std::mutex mu;
    std::condition_variable cv;
    std::map<std::uint64_t, nlohmann::json> answers;
    std::vector<std::pair<std::string, nlohmann::json>> messages;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  std::uint64_t next_ = 0;
};

// Every way out of a test's steps ends the loop (with 1 unless `closed` says the steps closed the
// window themselves) and lets the test's handle go at once: the application is released on its
// loop's thread.
struct FinishRun {
  platform::App& app;
  bool closed = false;
  ~FinishRun();
};

// Runs the desktop of `desktop` on this thread, the toolkit's, and `steps` beside it once the
// page's `ready` came within `wait`; when no step failed fatally the steps' end closes the window
// (without close-to-tray the launcher then quits with 0). Returns the run's exit code.
int run_desktop_with_steps(ReadyCatcher& ready, std::shared_ptr<startup::DesktopHost> desktop,
                           std::chrono::milliseconds wait, const std::function<void(const platform::App&)>& steps);

}  // namespace tarnell::test
