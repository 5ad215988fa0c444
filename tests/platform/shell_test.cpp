// The desktop shell with a real window and web view under a virtual X server: the page served from
// the local origin under its security policy, dispatch and events both ways, refused navigation,
// refused calls from another window and from a frame of another origin, and a screenshot.

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <asio/thread_pool.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/temp_dir.hpp"
#include "common/xvfb.hpp"
#include "core/messages.hpp"
#include "platform/process.hpp"
#include "platform/shell.hpp"
#include "startup/page_commands.hpp"
#include "support/state_lock_mark.hpp"
#include "webhost/app_context.hpp"

namespace tarnell::platform {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string brotli(const std::string& data) {
  size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::string out(size, '\0');
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const uint8_t*>(data.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

struct TestHost {
  int id = 7;
};

// Every call that reached the shell's command handler, with its answer.
struct Call {
  std::string window;
  std::string command;
  json message;
  std::optional<std::string> refusal;
};

class Recorder {
 public:
  void add(Call c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
    cv_.notify_all();
  }
  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::optional<Call> find(std::string_view page_command) const {
    std::lock_guard lock(mu_);
    for (auto& c : calls_)
      if (c.message.is_object() && c.message.value("command", "") == page_command) return c;
    return std::nullopt;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
};

// Wraps the real dispatch handler so the test sees every call and its answer.
CommandHandler recording(std::shared_ptr<Recorder> rec, CommandHandler inner) {
  return [rec, inner](const App& app, Invocation& call) {
    auto original = std::make_shared<Invocation>(std::move(call));
    Call seen{
        original->window_label(), original->command(),
        original->args().is_object() && original->args().contains("message") ? original->args()["message"] : json()};
    Invocation wrapped(original->window_label(), original->command(), original->take_args(),
                       [rec, original, seen](Result<json> r) mutable {
                         if (!r) seen.refusal = r.error().message;
                         rec->add(seen);
                         if (r)
                           original->resolve(*r);
                         else
                           original->reject(r.error().message);
                       });
    if (!inner(app, wrapped)) wrapped.reject(std::string(kUnknownCommandText));
    return true;
  };
}

class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::ensure_display(); !why.empty()) GTEST_FAIL() << why;
  }

  ShellConfig test_config() {
    ShellConfig c;
    c.product_name = "Tarnell Launcher";
    c.version = "2.1.21";
    fs::path pages = fs::path(TARNELL_SOURCE_DIR) / "tests/platform/pages";
    std::vector<std::string> digests;
    for (auto& e : fs::directory_iterator(pages)) {
      std::string bytes = read_file(e.path());
      c.page_files["/" + e.path().filename().string()] = brotli(bytes);
      if (e.path().extension() == ".js") digests.push_back(webhost::script_digest(bytes));
    }
    std::sort(digests.begin(), digests.end());
    // The production policy as the build embedded it, with the scripts' digests.
    c.content_security_policy = webhost::policy_with_script_digests(webhost::security_policy(), digests);
    // The frame test needs frames, which the production policy forbids.
    c.document_policies["/frame.html"] = "default-src 'self'; script-src 'self'; frame-src 'self'";
    c.document_policies["/blank.html"] = "default-src 'self'; script-src 'self'; frame-src 'self'";
    c.document_policies["/child.html"] = "default-src 'self'; script-src 'self' tarnell://app";
    c.permissions = {{std::string(kListenCommand), "main"}, {std::string(kUnlistenCommand), "main"}};
    for (std::string_view png : webhost::embedded_window_icons()) c.default_icons.emplace_back(png);
    c.data_directory = temp_.path() / "webview";
    return c;
  }

  // Builds and runs an app whose page commands go to `body`; ends with `exit` or after a minute.
  int run_app(ShellConfig config, startup::PageCommandBody<TestHost> body, SetupHook setup,
              WindowEventHandler on_window = {}) {
    auto built =
        AppBuilder(std::move(config))
            .manage(std::make_shared<TestHost>())
            .on_command(recording(recorder_, startup::make_dispatch_handler<TestHost>(pool_.get_executor(), body)))
            .setup(std::move(setup))
            .on_window_event(std::move(on_window))
            .build();
    if (!built) {
      ADD_FAILURE() << built.error().message;
      return -1;
    }
    App app = *built;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) app.exit(99);
    });
    int code = app.run();
    done = true;
    watchdog.join();
    return code;
  }

  test::TempDir temp_;
  asio::thread_pool pool_{4};
  std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
};

TEST_F(ShellTest, PageRoundTripUnderThePolicy) {
  fs::path shot = fs::path(TARNELL_BINARY_DIR) / "screenshots" / "shell-main.png";
  fs::create_directories(shot.parent_path());
  fs::remove(shot);
  const std::string tricky = "line\u2028sep\u2029 </script><script>alert(1)</script> \"q\" \\ 'x' ${1}";

  std::atomic<int> close_requests{0};
  std::optional<Size> size_seen;
  std::optional<bool> visible_seen;
  std::optional<Status> shot_status;

  auto body = [&](App app, std::string, TestHost host, json msg) -> asio::awaitable<Status> {
    EXPECT_EQ(host.id, 7);
    std::string cmd = msg.value("command", "");
    if (cmd == "ready") {
      // Window questions from a task thread are answered by the main thread.
      if (auto w = app.get_window("main")) {
        size_seen = w->inner_size();
        visible_seen = w->is_visible();
      }
      core::emit_launcher_message(app, "echo", json{{"text", tricky}, {"n", 1}});
    } else if (cmd == "echoed") {
      core::emit_launcher_message(app, "navigate", json{{"url", "https://example.invalid/elsewhere"}});
    } else if (cmd == "stillHere") {
      auto w = app.get_window("main");
      if (!w) co_return Status{};
      (void)w->snapshot_png(shot, [app, w, &shot_status](Status st) {
        shot_status = st;
        (void)w->close();  // refused once by the handler below
        (void)app.run_on_main([](const App& a) { a.exit(0); });
      });
    } else if (cmd == "size") {
      co_return Status{};
    }
    co_return Status{};
  };
  auto setup = [](const App& app) -> Status {
    WindowOptions o;
    o.label = "main";
    o.title = "Tarnell Launcher";
    o.path = "/";
    o.size = {900, 640};
    o.min_size = {640, 480};
    auto w = app.create_window(o);
    if (!w) return std::unexpected(w.error());
    return {};
  };
  std::mutex sizes_mu;
  std::vector<Size> resized;
  auto on_window = [&](const App&, const Window& w, const WindowEvent& e) {
    EXPECT_EQ(w.label(), "main");
    if (e.kind == WindowEventKind::CloseRequested && close_requests++ == 0) e.prevent_close();
    if (e.kind == WindowEventKind::Resized) {
      std::lock_guard lock(sizes_mu);
      resized.push_back(e.size);
    }
  };

  int code = run_app(test_config(), body, setup, on_window);
  ASSERT_EQ(code, 0) << "the page did not finish its round trip";

  auto ready = recorder_->find("ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->window, "main");
  EXPECT_FALSE(ready->refusal);
  const json& m = ready->message;
  EXPECT_EQ(m["origin"], "tarnell://app");
  EXPECT_EQ(m["href"], "tarnell://app/");
  EXPECT_FALSE(m["inlineRan"].get<bool>()) << "an inline script ran: the policy header did not apply";
  const json& p = m["probes"];
  EXPECT_FALSE(p["wrongCase"]["ok"].get<bool>());
  EXPECT_EQ(p["wrongCase"]["error"], std::string(kUnknownCommandText));
  EXPECT_FALSE(p["emitToHost"]["ok"].get<bool>());
  EXPECT_FALSE(p["noMessage"]["ok"].get<bool>());
  EXPECT_EQ(p["noMessage"]["error"], std::string(startup::kMissingMessageText));
  EXPECT_TRUE(p["size8192"]["ok"].get<bool>()) << p.dump();
  EXPECT_FALSE(p["size8193"]["ok"].get<bool>());
  EXPECT_EQ(p["size8193"]["error"], "Недопустимая команда");
  EXPECT_EQ(p["cspHeader"], ShellConfig(test_config()).content_security_policy) << p.dump();
  EXPECT_EQ(p["localStorage"], "1");
  EXPECT_TRUE(p["secure"].get<bool>());
  EXPECT_TRUE(p["unlisten"].value("ok", false)) << p.dump();

  auto echoed = recorder_->find("echoed");
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->message["data"]["text"], tricky);
  EXPECT_EQ(echoed->message["eventName"], "launcher-message");

  auto still = recorder_->find("stillHere");
  ASSERT_TRUE(still);
  EXPECT_EQ(still->message["href"], "tarnell://app/") << "the page left the local origin";

  ASSERT_TRUE(size_seen);
  EXPECT_EQ(size_seen->width, 900);
  EXPECT_EQ(size_seen->height, 640);
  EXPECT_TRUE(visible_seen.value_or(false));
  EXPECT_EQ(close_requests.load(), 1);
  ASSERT_FALSE(resized.empty());
  EXPECT_EQ(resized.front(), (Size{900, 640}));
  ASSERT_TRUE(shot_status);
  EXPECT_TRUE(*shot_status) << shot_status->error().message;
  EXPECT_GT(fs::file_size(shot), 1000u);
}

TEST_F(ShellTest, OtherWindowAndForeignFrameCannotCall) {
  std::atomic<int> reports{0};
  auto body = [&](App app, std::string, TestHost, json msg) -> asio::awaitable<Status> {
    if (msg.value("command", "") == "frameReport") {
      (void)app.run_on_main([](const App& a) {
        // Give the other window's page a moment to finish its own refused call.
        (void)a.run_on_main([](const App& b) { b.exit(0); });
      });
    }
    co_return Status{};
  };
  auto setup = [](const App& app) -> Status {
    WindowOptions other;
    other.label = "other";
    other.path = "/index.html?role=other";
    other.size = {400, 300};
    if (auto w = app.create_window(other); !w) return std::unexpected(w.error());
    return {};
  };
  // The main window opens only after the other window's page has made its call, so the order of
  // the two pages' calls is fixed.
  auto config = test_config();
  int code = -1;
  {
    std::atomic<bool> main_opened{false};
    auto body2 = [&](App app, std::string label, TestHost h, json msg) -> asio::awaitable<Status> {
      co_return co_await body(app, label, h, msg);
    };
    auto built = AppBuilder(std::move(config))
                     .manage(std::make_shared<TestHost>())
                     .on_command([&, inner = recording(recorder_, startup::make_dispatch_handler<TestHost>(
                                                                      pool_.get_executor(), body2))](const App& app,
                                                                                                     Invocation& inv) {
                       bool from_other = inv.window_label() == "other";
                       bool r = inner(app, inv);
                       if (from_other && !main_opened.exchange(true)) {
                         (void)app.run_on_main([](const App& a) {
                           WindowOptions o;
                           o.label = "main";
                           o.path = "/frame.html";
                           (void)a.create_window(o);
                         });
                       }
                       return r;
                     })
                     .setup(setup)
                     .build();
    ASSERT_TRUE(built) << built.error().message;
    App app = *built;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
      for (int i = 0; i < 900 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!done) app.exit(99);
    });
    code = app.run();
    done = true;
    watchdog.join();
  }
  ASSERT_EQ(code, 0) << "the frame page did not report";

  auto from_other = recorder_->find("fromOther");
  ASSERT_TRUE(from_other);
  EXPECT_EQ(from_other->window, "other");
  EXPECT_EQ(from_other->refusal, "Недопустимая команда");
  EXPECT_EQ(from_other->message["listen"], std::string(kCommandNotAllowedText));

  EXPECT_FALSE(recorder_->find("fromFrame")) << "a frame of another origin reached the host";
  auto report = recorder_->find("frameReport");
  ASSERT_TRUE(report);
  const json& r = report->message["report"];
  if (std::getenv("TARNELL_TEST_VERBOSE")) std::cerr << r.dump() << "\n";
  EXPECT_EQ(r["shell"], "undefined") << r.dump();
  EXPECT_NE(r["origin"], "tarnell://app");
  EXPECT_EQ(r["parentShell"], "blocked") << r.dump();
  // The frame sees the web view's message channel; its forged call must be refused.
  EXPECT_EQ(r["port"], "object") << r.dump();
  EXPECT_FALSE(r["forged"].value("ok", true)) << r.dump();
}

// A window's own resource hook answers before the page set; its HTML still gets the policy, and
// its navigation filter can refuse a page of the local origin.
TEST_F(ShellTest, ResourceHookAndNavigationFilter) {
  std::vector<std::string> asked;
  std::vector<std::string> filtered;
  const std::string hook_js = read_file(fs::path(TARNELL_SOURCE_DIR) / "tests/platform/pages/hook.js");
  auto body = [&](App app, std::string, TestHost, json msg) -> asio::awaitable<Status> {
    if (msg.value("command", "") == "hooked") app.exit(0);
    co_return Status{};
  };
  auto setup = [&](const App& app) -> Status {
    WindowOptions o;
    o.label = "main";
    o.path = "/hooked.html";
    o.resource_hook = [&](const ResourceRequest& req, Resource& res) {
      asked.push_back(req.path);
      if (req.path == "/hooked.html") {
        res.content_type = "text/html; charset=utf-8";
        res.body = "<!doctype html><script>window.inlineRan = true;</script><script src=\"/hook.js\"></script>";
        return true;
      }
      if (req.path == "/hook.js") {
        res.content_type = "text/javascript; charset=utf-8";
        res.body = hook_js;
        return true;
      }
      return false;
    };
    o.navigation_filter = [&](std::string_view url) {
      filtered.emplace_back(url);
      return !url.ends_with("/blocked.html");
    };
    if (auto w = app.create_window(o); !w) return std::unexpected(w.error());
    return {};
  };
  auto config = test_config();
  config.content_security_policy = "default-src 'self'; script-src 'self'";
  ASSERT_EQ(run_app(std::move(config), body, setup), 0);
  auto hooked = recorder_->find("hooked");
  ASSERT_TRUE(hooked);
  const json& r = hooked->message["report"];
  EXPECT_FALSE(r["inlineRan"].get<bool>());
  EXPECT_EQ(r["csp"], "default-src 'self'; script-src 'self'");
  EXPECT_EQ(r["href"], "tarnell://app/hooked.html");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "/hook.js"), asked.end());
  EXPECT_NE(std::find(filtered.begin(), filtered.end(), "tarnell://app/blocked.html"), filtered.end());
}

// The empty documents about:srcdoc and about:blank are for subframes only: frames of the page load
// them, while the top frame, asked to go to either, ends on its page (it stays there, or is taken
// back at once and the page starts again).
TEST_F(ShellTest, EmptyDocumentsOnlyInSubframes) {
  const std::vector<std::string> asks{"about:blank", "about:srcdoc"};
  std::size_t asked = 0;
  std::vector<json> reports;
  auto body = [&](App app, std::string, TestHost, json msg) -> asio::awaitable<Status> {
    std::string cmd = msg.value("command", "");
    if (cmd != "frames" && cmd != "stillHere") co_return Status{};
    reports.push_back(msg);
    if (asked < asks.size())
      core::emit_launcher_message(app, "top", json{{"url", asks[asked++]}});
    else
      app.exit(0);
    co_return Status{};
  };
  auto setup = [](const App& app) -> Status {
    WindowOptions o;
    o.label = "main";
    o.path = "/blank.html";
    if (auto w = app.create_window(o); !w) return std::unexpected(w.error());
    return {};
  };
  ASSERT_EQ(run_app(test_config(), body, setup), 0) << "the page did not report again: its top frame left it";
  ASSERT_EQ(reports.size(), asks.size() + 1);
  for (const json& m : reports) EXPECT_EQ(m["href"], "tarnell://app/blank.html") << m.dump();
  for (const json& m : reports) {
    if (m["command"] != "frames") continue;
    const json& r = m["report"];
    EXPECT_EQ(r["srcdoc"], "about:srcdoc") << r.dump();
    EXPECT_EQ(r["srcdocText"], "from srcdoc") << r.dump();
    EXPECT_EQ(r["blank"], "about:blank") << r.dump();
    EXPECT_EQ(r["child"], "tarnell://app/child.html") << r.dump();
    EXPECT_EQ(r["blankAgain"], "about:blank") << r.dump();
  }
}

// Without a GPU render node the window process opens no GL driver (Mesa's software driver would
// bring its LLVM library, tens of MB), and the page still draws and answers: the web process
// starts with the settings that keep the driver out of this process.
TEST_F(ShellTest, WithoutAGpuTheWindowProcessLoadsNoGlDriver) {
  std::error_code ec;
  for (fs::directory_iterator it("/dev/dri", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().starts_with("renderD")) GTEST_SKIP() << "this machine has a GPU render node";
  for (const char* name : {"GDK_GL", "WEBKIT_DISABLE_DMABUF_RENDERER", "WEBKIT_WEB_RENDER_DEVICE_FILE"})
    if (find_environment_variable(current_environment(), name))
      GTEST_SKIP() << name << " is set in the test's environment";

  auto body = [&](App app, std::string, TestHost, json msg) -> asio::awaitable<Status> {
    if (msg.value("command", "") == "ready") (void)app.run_on_main([](const App& a) { a.exit(0); });
    co_return Status{};
  };
  auto setup = [](const App& app) -> Status {
    WindowOptions o;
    o.label = "main";
    o.path = "/";
    o.size = {640, 480};
    auto w = app.create_window(o);
    if (!w) return std::unexpected(w.error());
    return {};
  };
  ASSERT_EQ(run_app(test_config(), body, setup), 0) << "the page did not become ready";
  ASSERT_TRUE(recorder_->find("ready"));

  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    EXPECT_EQ(line.find("/dri/"), std::string::npos) << line;
    EXPECT_EQ(line.find("libLLVM"), std::string::npos) << line;
  }
}

TEST_F(ShellTest, EmitWithoutWindowAndAfterTheLoopIsDropped) {
  auto built = AppBuilder(test_config()).build();
  ASSERT_TRUE(built) << built.error().message;
  App app = *built;
  // Nothing listens and no window exists: both return at once.
  core::emit_launcher_message(app, "state", json::object());
  EXPECT_FALSE(app.get_window("main"));
  auto setup = [](const App& a) -> Status {
    a.exit(5);
    return {};
  };
  auto built2 = AppBuilder(test_config()).setup(setup).build();
  ASSERT_TRUE(built2);
  EXPECT_EQ(built2->run(), 5);
  core::emit_launcher_message(*built2, "state", json::object());
  EXPECT_FALSE(built2->run_on_main([](const App&) {}));
}

// The deadlock the state-lock check is for: a task holding the lock asks a window question while
// a main-thread handler waits for the same lock. With the check the question ends the program
// instead of hanging (release builds compile the check out, and there this would hang).
TEST_F(ShellTest, AWindowQuestionUnderTheStateLockEndsTheProgram) {
  if (!kStateLockChecks) GTEST_SKIP() << "the state-lock check is compiled out of this build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto planted = [this] {
    // Timed, so that a missing check makes the test fail instead of hang: the handler gives up
    // after a while, the question is answered and the loop ends.
    std::timed_mutex state_lock;
    std::thread task;
    auto setup = [&](const App& app) -> Status {
      WindowOptions options;
      options.label = "main";
      options.visible = false;
      auto window = app.create_window(std::move(options));
      if (!window) return fail(window.error().message);
      task = std::thread([&state_lock, app, window = *window] {
        {
          std::lock_guard held(state_lock);
          StateLockMark mark;
          (void)app.run_on_main([&state_lock](const App&) {
            if (state_lock.try_lock_for(std::chrono::seconds(10))) state_lock.unlock();
          });
          std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the handler now waits for the lock
          (void)window.is_maximized();
        }
        app.exit(0);
      });
      return {};
    };
    auto built = AppBuilder(test_config()).setup(setup).build();
    if (built) built->run();
    if (task.joinable()) task.join();
  };
  EXPECT_DEATH(planted(), "Window::is_maximized waits for the main thread, and this thread holds the state lock");
}

TEST_F(ShellTest, FailingSetupEndsWith101) {
  auto built = AppBuilder(test_config()).setup([](const App&) -> Status { return fail("no"); }).build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->run(), 101);
}

}  // namespace
}  // namespace tarnell::platform
