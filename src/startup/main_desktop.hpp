#pragma once
// The desktop run: single instance, the application shell with its window "main" and the tray
// icon, the window's events, and the event loop until the quit sequence ends the process.
//
// The desktop code reaches the launcher context through DesktopHost: the player's settings in the
// running state, their save, the quitting flag, the quit sequence and the calls into the session
// controller. launcher_main hands it the context it loaded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>

#include "core/model_settings.hpp"
#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "session/model_host.hpp"
#include "session/session_hooks.hpp"
#include "startup/main_instance.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kMainWindowTitle = "Tarnell: Launcher";
inline constexpr int kMinWindowWidth = 1040;
inline constexpr int kMinWindowHeight = 680;
inline constexpr std::string_view kWebViewFolder = "webview";
inline constexpr std::string_view kOpenFailedText = "Не удалось открыть Tarnell";
inline constexpr std::string_view kNoTrayHostText =
    "Значок в трее недоступен: на рабочем столе нет области уведомлений";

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
  virtual Status install_session_hooks(session::SessionHooks hooks) = 0;
  // The quit sequence; only its first call does anything.
  virtual void begin_quit(const platform::App& app) = 0;
  // Registers what the session controller keeps as managed state (the context itself) and the
  // host command handler on the builder; `executor` runs the page's command tasks.
  virtual void prepare_builder(platform::AppBuilder& builder, asio::any_io_executor executor) = 0;
  // The refresh that a focus gain starts (never called in demonstration mode).
  virtual void focus_gained(const platform::App& app, asio::any_io_executor executor) = 0;
  // The event loop has ended: drop every handle of the application kept for later events.
  virtual void loop_ended() = 0;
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

// The desktop view of the launcher context that launcher_main loaded.
std::shared_ptr<DesktopHost> make_desktop_host(session::Host host);

// What the desktop run gives the session: its page outlet, window, tray and quit sequence, the
// interface host's page check and launcher-update status and step, and the periodic task on
// `executor`.
session::SessionHooks desktop_session_hooks(std::shared_ptr<DesktopHost> host, asio::any_io_executor executor);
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
  std::shared_ptr<std::atomic<std::uint64_t>> save_generation = std::make_shared<std::atomic<std::uint64_t>>(0);
};

// ---- Window geometry -----------------------------------------------------------------------

// The window's answers that a capture needs, asked before the state mutex is taken.
struct WindowFacts {
  bool minimized = false;
  bool visible = true;
  bool maximized = false;
  double scale = 1.0;
  std::optional<platform::Size> physical;  // none: no size to record
};

// Records the facts into the settings: the maximized flag always; the logical size only when not
// maximized and inside 1040..7680 x 680..4320. Minimized or hidden windows record nothing.
// Returns whether anything changed.
bool record_window_geometry(core::Settings& settings, const WindowFacts& facts);

// The size to give the window when the settings do not fit on its monitor's work area (at the
// monitor's scale), or none when they fit.
std::optional<platform::Size> fit_to_work_area(std::uint32_t width, std::uint32_t height, platform::Rect work_area,
                                               double scale);

// The window's navigation filter: only the application's own origin, without port or user name.
bool allow_navigation(std::string_view url);

// ---- Window events -------------------------------------------------------------------------

// Asks the window (off the state mutex) and records into the host's settings.
bool capture_window_geometry(const platform::Window& window, DesktopHost& host,
                             std::optional<platform::Size> physical);
// Captures from the main window when it exists and saves; a failed save is printed.
void save_window_settings(const platform::App& app);
// Brings the main window back on the main thread: show, unminimize, maximize as recorded, focus,
// and ask for attention when it did not get the focus.
void show_main_window(const platform::App& app);
// The main window's event handler.
void on_window_event(const platform::App& app, const platform::Window& window, const platform::WindowEvent& event);
// The application's exit request: saves the window settings unless the quit sequence began.
void on_run_event(const platform::App& app, const platform::RunEvent& event);

// The delay between the last recorded change and its save.
inline constexpr std::chrono::milliseconds kWindowSaveDelay{350};

// ---- Set-up and run ------------------------------------------------------------------------

// The shell's set-up hook: the window, its place on the screen, the tray start (hidden unless no
// tray item can be shown), the show-event watcher, the interface-trial watchdog, the tray menu and
// icon.
Status setup_app(const platform::App& app);
// The tray menu's event handler.
void on_tray_menu_event(const platform::App& app, std::string_view item_id);

// The desktop application from the single-instance claim to the end of the event loop. Returns the
// process's exit code.
int run_desktop(std::span<const std::string> arguments, std::shared_ptr<DesktopHost> host);

}  // namespace tarnell::startup
