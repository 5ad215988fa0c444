#pragma once
// The records of one desktop run that the window, the tray and the page commands share: the
// launcher context as the desktop sees it, the run's own state, and the main window's two
// operations that the tray and the page start (defined with the window's events).

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/model_settings.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "context/session_hooks.hpp"
#include "startup/main_instance.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

// What the desktop run needs of the launcher context. Settings live in the running state behind
// the state mutex; the functions below take and release it themselves and never wait for the
// main thread while holding it.
class DesktopHost {
 public:
  virtual ~DesktopHost() = default;
  virtual const std::filesystem::path& data_folder() const = 0;
  virtual bool demo() const = 0;
  // A copy of the settings, read under the state mutex.
  virtual core::Settings settings() const = 0;
  // Runs `change` on the settings under the state mutex; returns what it returned.
  virtual bool update_settings(const std::function<bool(core::Settings&)>& change) = 0;
  // Writes the running state's settings to the channel's settings file.
  virtual Status save_settings() = 0;
  // The quitting flag of the session controller.
  virtual bool quitting() const = 0;
  // Checks the session's hooks and puts them into its runtime; an error names the one missing.
  virtual Status install_session_hooks(std::shared_ptr<context::SessionHooks> hooks) = 0;
  // The quit sequence; only its first call does anything.
  virtual void begin_quit(const platform::App& app) = 0;
  // Registers what the session controller keeps as managed state (the context itself) and the
  // host command handler on the builder; `executor` runs the page's command tasks.
  virtual void prepare_builder(platform::AppBuilder& builder, asio::any_io_executor executor) = 0;
  // The refresh that a focus gain starts (never called in demonstration mode).
  virtual void focus_gained(const platform::App& app, asio::any_io_executor executor) = 0;
  // The event loop has ended: drop every handle of the application kept for later events.
  virtual void loop_ended() = 0;
  // The run's tasks have all ended and its runtime is about to go: drop what is bound to the
  // runtime's executor and would otherwise outlive it.
  virtual void runtime_ended() = 0;
  // The tray menu's item actions.
  virtual void tray_menu_event(const platform::App& app, std::string_view item_id, asio::any_io_executor executor) = 0;
  // The interface-trial watchdog of an installed interface package.
  virtual void spawn_interface_trial_watchdog(const platform::App& app) = 0;
  // Puts the interface chosen for this start in place before the window exists (the built-in
  // page when none is chosen or nothing can be chosen).
  virtual void install_start_interface() {}
  // The main window's resource hook, which serves an installed interface package under
  // `security_policy`; empty: the built-in page only.
  virtual platform::ResourceHook page_resource_hook(std::string security_policy) {
    (void)security_policy;
    return {};
  }
};

// Where the desktop run keeps its own records; managed state of the shell.
struct DesktopRun {
  std::shared_ptr<DesktopHost> host;
  asio::any_io_executor executor;
  std::shared_ptr<InstanceRecord> instance;
  std::filesystem::path webview_folder;
  // Set when the event loop has ended; the background loops of the run end at their next pause.
  std::shared_ptr<std::atomic<bool>> loop_ended = std::make_shared<std::atomic<bool>>(false);
  bool watcher_started = false;
  std::shared_ptr<std::atomic<bool>> watcher_done = std::make_shared<std::atomic<bool>>(false);
  bool tray_start = false;  // "--tray" among the arguments
  // Set up on the main thread by the set-up hook.
  std::optional<platform::Menu> tray_menu;
  bool tray_menu_items = false;  // the five-item menu of normal mode is registered
  platform::TrayIcon tray;
  // The application handle for posts from other threads; set by the set-up and dropped on the
  // main thread when the loop ends, so that the managed state never keeps the application alive.
  std::mutex app_mu;
  std::optional<platform::App> app;
  // The run's page outlet over that handle, built once by the set-up and dropped with it; every
  // page command and the dispatch's notices go through it.
  std::optional<context::PageDesk> page;
  std::shared_ptr<std::atomic<std::uint64_t>> save_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// Captures from the main window when it exists and saves; a failed save is printed.
void save_window_settings(const platform::App& app);
// Brings the main window back on the main thread: show, unminimize, maximize as recorded, focus,
// and ask for attention when it did not get the focus.
void show_main_window(const platform::App& app);

}  // namespace tarnell::startup
