// Interface packages in the real window: the launcher's desktop run in this process on the test's
// virtual X server, with a package stored in its launcher-updates folder as a downloaded one
// would be. A good package is served through the app's scheme (its own policy line gone, the
// shell's policy applied, the bridge in place, nothing outside it reachable) and confirmed by its
// `ready`; a package whose page never confirms itself, or throws at start, or speaks another
// contract, is rejected after its trial and the built-in page comes back.

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "common/env_guard.hpp"
#include "common/session_bus.hpp"
#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "release/release_server_helpers.hpp"
#include "context/launcher_state.hpp"
#include "context/session_hooks.hpp"
#include "startup/page_window_helpers.hpp"
#include "startup/main_desktop.hpp"
#include "webhost/interface_host_helpers.hpp"

namespace tarnell::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

// One `ready` of a page and what the readiness check made of it.
struct ReadySeen {
  json message;
  bool accepted = false;
  std::string error;
};

struct ReadyLog {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ReadySeen> seen;
  std::optional<platform::App> app;
};

// The package's page: a policy line of its own that would stop every script, and an inline
// script that the shell's policy must stop.
const std::string kIndex =
    "<!doctype html>\r\n<html><head>\r\n"
    "<meta http-equiv=\"Content-Security-Policy\" content=\"script-src 'none'\">\r\n"
    "<title>pkg</title></head><body><p id=\"pkg\">package</p>\r\n"
    "<script>window.inlineRan = true;</script>\r\n"
    "<script src=\"launcher.js\"></script></body></html>\r\n";

// Asks for paths around and outside the package and reports the answers with `ready`.
std::string probing_launcher(const std::string& bridge_api) {
  return R"JS(
const bridge = window.chrome?.webview;
(async function () {
  const asks = {
    index: "index.html", own: "assets/own.txt", caseFolded: "INDEX.HTML",
    up: "../../../../etc/passwd", upEncoded: "%2e%2e/%2e%2e/%2e%2e/etc/passwd",
    slashEncoded: "..%2f..%2f..%2fetc%2fpasswd", backslash: "..\\..\\..\\etc\\passwd",
    absolute: "/etc/passwd", nul: "index.html%00.js", builtIn: "launcher.css",
    long: "a".repeat(5000) + ".js", linkOut: "outside/passwd"
  };
  const out = {};
  for (const [k, p] of Object.entries(asks)) {
    try { const r = await fetch(p); out[k] = r.status; } catch (e) { out[k] = "error"; }
  }
  try { out.ownText = await (await fetch("assets/own.txt")).text(); } catch (e) { out.ownText = "error"; }
  out.inlineRan = window.inlineRan === true;
  out.shellCss = !!document.querySelector('link[href="native-shell.css"]');
  out.viaBridge = bridge === window.tarnellNativeBridge;
  bridge.postMessage({ command: "ready", language: "ru", bridgeApi: )JS" +
         bridge_api + R"JS(, probe: out });
})();
)JS";
}

class InterfaceWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = ensure_display(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = ensure_session_bus(); !why.empty()) GTEST_SKIP() << why;
    char runtime[] = "/tmp/tiw-XXXXXX";
    ASSERT_NE(mkdtemp(runtime), nullptr);
    runtime_ = runtime;
    host_ = interface_host(dir_.path());
    // The channel handle is made from the address on first use, as at a real start.
    host_.services = std::make_shared<context::SessionServices>();
  }
  void TearDown() override {
    if (!runtime_.empty()) fs::remove_all(runtime_);
  }

  std::string read(const std::string& name) { return file_bytes(updates_folder(host_) / name); }

  // Runs the launcher until `until` says the run has shown what it should, then closes it.
  void run(const std::function<bool(const std::vector<ReadySeen>&)>& until) {
    EnvGuard home("HOME", (dir_ / "home").string());
    EnvGuard runtime("XDG_RUNTIME_DIR", runtime_.string());
    EnvGuard config_home("XDG_CONFIG_HOME", (dir_ / "config").string());
    EnvGuard data_home("XDG_DATA_HOME", (dir_ / "share").string());
    EnvGuard backend("GDK_BACKEND", std::string("x11"));
    EnvGuard no_at("NO_AT_BRIDGE", std::string("1"));
    auto log = std::make_shared<ReadyLog>();
    // The `ready` command runs the interface host's readiness check, which is logged, and then
    // serves the page no further, so that no service of the configuration is reached.
    auto logged = [log](AdjustableHooks& hooks) {
      hooks.on.check_page_ready = [log, check = hooks.on.check_page_ready](const platform::App& app,
                                                                           const context::Host& host,
                                                                           json message) -> Task<Result<bool>> {
        auto accepted = co_await check(app, host, message);
        {
          std::lock_guard lock(log->mu);
          log->app = app;
          log->seen.push_back({message, accepted && *accepted, accepted ? "" : accepted.error().message});
        }
        log->cv.notify_all();
        co_return false;
      };
    };
    std::thread driver([&] {
      std::unique_lock lock(log->mu);
      bool done = log->cv.wait_for(lock, 90s, [&] { return until(log->seen); });
      EXPECT_TRUE(done) << "the run never showed it; readies seen: " << log->seen.size();
      std::optional<platform::App> app = std::exchange(log->app, std::nullopt);
      lock.unlock();
      if (app) {
        (void)app->run_on_main([](const platform::App& a) { a.exit(0); });
      } else {
        ADD_FAILURE() << "no page ever came";
      }
      app.reset();
    });
    int code = startup::run_desktop({}, test::hooked_desktop_host(context::clone_host(host_), logged));
    driver.join();
    EXPECT_EQ(code, 0);
    std::lock_guard lock(log->mu);
    seen_ = log->seen;
  }

  TempDir dir_;
  fs::path runtime_;
  context::Host host_;
  std::vector<ReadySeen> seen_;
};

TEST_F(InterfaceWindowTest, AGoodPackageIsServedAndConfirmed) {
  // A link inside the package's folder to a file outside it is never served.
  dir_.write("secret/passwd", "root:x:0:0");
  fs::create_directories(updates_folder(host_));
  fs::create_directory_symlink(dir_ / "secret", updates_folder(host_) / "outside");
  const std::string digest =
      write_interface_package(host_, kIndex, probing_launcher("1"), {{"assets/own.txt", "own bytes"}});
  store_channel_naming(host_, digest);

  run([](const std::vector<ReadySeen>& seen) { return !seen.empty(); });
  ASSERT_EQ(seen_.size(), 1u);
  const ReadySeen& first = seen_[0];
  EXPECT_TRUE(first.accepted) << first.error;
  const json& probe = first.message["probe"];
  ASSERT_TRUE(probe.is_object()) << first.message.dump();
  EXPECT_EQ(probe["index"], 200);
  EXPECT_EQ(probe["own"], 200);
  EXPECT_EQ(probe["ownText"], "own bytes");
  for (const char* k :
       {"caseFolded", "up", "upEncoded", "slashEncoded", "backslash", "absolute", "nul", "builtIn", "long", "linkOut"})
    EXPECT_EQ(probe[k], 404) << k << ": " << probe.dump();
  EXPECT_FALSE(probe["inlineRan"].get<bool>()) << "the shell's policy did not apply";
  EXPECT_TRUE(probe["shellCss"].get<bool>());
  EXPECT_TRUE(probe["viaBridge"].get<bool>());
  // Confirmed: the package is the good one now.
  EXPECT_EQ(read("ui-good.json"), read("channel.json"));
  EXPECT_EQ(read("ui-trial"), "");
  EXPECT_FALSE(fs::exists(updates_folder(host_) / "ui-rejected"));
}

struct FailingPackage {
  const char* what;
  std::string launcher;
};

class FailingPackageWindowTest : public InterfaceWindowTest, public ::testing::WithParamInterface<FailingPackage> {};

TEST_P(FailingPackageWindowTest, IsRejectedAfterItsTrialAndTheBuiltInPageComesBack) {
  const std::string digest = write_interface_package(host_, kIndex, GetParam().launcher);
  store_channel_naming(host_, digest);
  // The built-in page's `ready` carries no probe.
  run([](const std::vector<ReadySeen>& seen) {
    return !seen.empty() && !seen.back().message.contains("probe") && seen.back().accepted;
  });
  EXPECT_EQ(read("ui-rejected"), digest);
  EXPECT_FALSE(fs::exists(updates_folder(host_) / "ui-good.json"));
  ASSERT_FALSE(seen_.empty());
  EXPECT_EQ(seen_.back().message["bridgeApi"], 1);
  for (size_t i = 0; i + 1 < seen_.size(); ++i) EXPECT_FALSE(seen_[i].accepted) << seen_[i].message.dump();
}

INSTANTIATE_TEST_SUITE_P(Packages, FailingPackageWindowTest,
                         ::testing::Values(FailingPackage{"NeverReady", "const bridge = window.chrome?.webview;\n"},
                                           FailingPackage{"ThrowsAtStart", "throw new Error('the package broke');\n"},
                                           FailingPackage{"WrongContract", probing_launcher("\"1\"")}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace tarnell::test
