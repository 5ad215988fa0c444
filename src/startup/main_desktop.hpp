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
#include "context/launcher_context.hpp"
#include "context/session_hooks.hpp"
#include "startup/desktop_run.hpp"
#include "startup/main_instance.hpp"
#include "startup/tray_desktop.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

inline constexpr std::string_view kMainWindowTitle = "Tarnell: Launcher";
inline constexpr int kMinWindowWidth = 1040;
inline constexpr int kMinWindowHeight = 680;
inline constexpr std::string_view kWebViewFolder = "webview";
inline constexpr std::string_view kOpenFailedText = "Не удалось открыть Tarnell";

// The desktop view of the launcher context that launcher_main loaded.
std::shared_ptr<DesktopHost> make_desktop_host(context::Host host);

// What the desktop run gives the session: its page outlet, window, tray and quit sequence, the
// interface host's page check, the launcher-update commands' hand-over, and the periodic task on
// `executor`.
std::shared_ptr<context::SessionHooks> desktop_session_hooks(std::shared_ptr<DesktopHost> host,
                                                             asio::any_io_executor executor);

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
bool capture_window_geometry(const platform::Window& window, DesktopHost& host, std::optional<platform::Size> physical);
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
