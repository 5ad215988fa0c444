// The main window's events and the window settings: resizes recorded and saved 350 ms after the
// last change, close requests that hide to the tray or quit, focus refreshes, and bringing the
// window back.

#include <algorithm>
#include <cmath>

#include "core/messages.hpp"
#include "platform/console.hpp"
#include "startup/main_desktop.hpp"
#include "startup/tray_desktop.hpp"
#include "support/async.hpp"

namespace tarnell::startup {

namespace {

constexpr std::uint32_t kMaxWindowWidth = 7680;
constexpr std::uint32_t kMaxWindowHeight = 4320;

std::uint32_t to_logical(int physical, double scale) {
  double v = std::round(double(physical) / scale);
  if (!(v >= 0)) return 0;
  if (v > 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

struct SaveBox {
  std::shared_ptr<DesktopHost> host;
  std::shared_ptr<std::atomic<std::uint64_t>> generation;
  std::uint64_t mine = 0;
};

// Saves when no later change has started a later save. The task owns its box from its first line.
Task<void> delayed_save(SaveBox* raw) {
  std::unique_ptr<SaveBox> box(raw);
  co_await sleep_for(kWindowSaveDelay);
  if (box->generation->load() == box->mine) (void)box->host->save_settings();
}

}  // namespace

bool record_window_geometry(core::Settings& settings, const WindowFacts& facts) {
  if (facts.minimized || !facts.visible) return false;
  bool changed = facts.maximized != settings.windowMaximized;
  settings.windowMaximized = facts.maximized;
  if (!facts.maximized && facts.physical) {
    double scale = std::max(facts.scale, 0.5);
    std::uint32_t width = to_logical(facts.physical->width, scale);
    std::uint32_t height = to_logical(facts.physical->height, scale);
    if (width >= kMinWindowWidth && width <= kMaxWindowWidth && height >= kMinWindowHeight &&
        height <= kMaxWindowHeight && (width != settings.windowWidth || height != settings.windowHeight)) {
      settings.windowWidth = width;
      settings.windowHeight = height;
      changed = true;
    }
  }
  return changed;
}

bool capture_window_geometry(const platform::Window& window, DesktopHost& host,
                             std::optional<platform::Size> physical) {
  // Every question is asked before the state mutex is taken.
  WindowFacts facts;
  facts.minimized = window.is_minimized();
  facts.visible = window.is_visible();
  if (facts.minimized || !facts.visible) return false;
  facts.maximized = window.is_maximized();
  if (!facts.maximized) {
    // The shell reports sizes in the toolkit's logical pixels already, so the scale is 1 here.
    facts.scale = 1.0;
    platform::Size size = physical ? *physical : window.inner_size();
    if (size.width > 0 && size.height > 0) facts.physical = size;
  }
  return host.update_settings([&](core::Settings& s) { return record_window_geometry(s, facts); });
}

void save_window_settings(const platform::App& app) {
  auto run = app.state<DesktopRun>();
  if (!run) return;
  if (auto window = app.get_window(core::kMainWindowLabel))
    (void)capture_window_geometry(*window, *run->host, std::nullopt);
  if (auto saved = run->host->save_settings(); !saved)
    platform::write_standard_error("Не удалось сохранить настройки окна: " + saved.error().message + "\n");
}

void show_main_window(const platform::App& app) {
  (void)app.run_on_main([](const platform::App& a) {
    auto run = a.state<DesktopRun>();
    auto window = a.get_window(core::kMainWindowLabel);
    if (!run || !window) return;
    bool maximized = run->host->settings().windowMaximized;
    (void)window->show();
    (void)window->unminimize();
    if (maximized && !window->is_maximized()) (void)window->maximize();
    (void)window->focus();
    // Asked after the actions above have run on the main thread.
    (void)a.run_on_main([](const platform::App& b) {
      auto w = b.get_window(core::kMainWindowLabel);
      if (w && !w->is_focused()) (void)w->request_attention();
    });
  });
}

void on_window_event(const platform::App& app, const platform::Window& window, const platform::WindowEvent& event) {
  if (window.label() != core::kMainWindowLabel) return;
  auto run = app.state<DesktopRun>();
  if (!run) return;
  switch (event.kind) {
    case platform::WindowEventKind::Resized: {
      if (!window.is_minimized())
        core::emit_launcher_message(app, "windowState", nlohmann::json{{"maximized", window.is_maximized()}});
      if (capture_window_geometry(window, *run->host, event.size)) {
        std::uint64_t mine = ++*run->save_generation;
        asio::co_spawn(run->executor, delayed_save(new SaveBox{run->host, run->save_generation, mine}), asio::detached);
      }
      break;
    }
    case platform::WindowEventKind::CloseRequested: {
      event.prevent_close();
      core::Settings settings = run->host->settings();
      // Hidden, the window comes back only through the tray item: without a notification area to
      // show the item in, a close quits.
      if (settings.closeToTray && run->tray && run->tray.host_present()) {
        save_window_settings(app);
        hide_to_tray(app, settings.language);
      } else {
        run->host->begin_quit(app);
      }
      break;
    }
    case platform::WindowEventKind::Focused:
      if (event.focused && !run->host->demo()) run->host->focus_gained(app, run->executor);
      break;
    default: break;
  }
}

void on_run_event(const platform::App& app, const platform::RunEvent& event) {
  auto run = app.state<DesktopRun>();
  if (!run) return;
  if (event.kind == platform::RunEvent::Kind::Exit) {
    // The background loops end, and the run lets go of the application, while the loop's thread
    // still holds it.
    run->loop_ended->store(true);
    run->host->loop_ended();
    std::lock_guard lock(run->app_mu);
    run->app.reset();
    run->page.reset();
    return;
  }
  if (!run->host->quitting()) save_window_settings(app);
}

}  // namespace tarnell::startup
