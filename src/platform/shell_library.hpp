#pragma once
// The table through which the program reaches the toolkit half of the shell and the tray: a
// shared object beside the program, loaded when the first window or tray icon is made, so that a
// command-line run never maps the toolkit, the web engine and their libraries.
//
// The table carries a stamp of its declarations (this header, shell.hpp and tray.hpp), and a
// shared object whose table was declared otherwise is refused before any of its entries is
// called. The object is never unloaded (the handles it made hold its code).

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <vector>

#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "support/error.hpp"

namespace tarnell::platform {

inline constexpr std::string_view kDesktopLibraryFile = "libtarnell-desktop.so";
// The one symbol the shared object exports: `const DesktopCalls* tarnell_desktop_calls()`.
inline constexpr const char* kDesktopCallsSymbol = "tarnell_desktop_calls";

// Member functions are the toolkit half's own definitions; App::emit_to, which the program's App
// also overrides, comes as a plain function so that calling it cannot dispatch back here.
struct DesktopCalls {
  std::string_view stamp;
  std::size_t size = sizeof(DesktopCalls);

  Result<App> (AppBuilder::*build)();
  std::shared_ptr<void> (App::*find_state)(std::type_index) const;
  const ShellConfig& (App::*config)() const;
  Status (App::*run_on_main)(std::function<void(const App&)>) const;
  bool (App::*on_main_thread)() const;
  void (*emit_to)(const App&, std::string_view label, std::string_view event, std::string payload_json);
  std::optional<Window> (App::*get_window)(std::string_view) const;
  Result<Window> (App::*create_window)(WindowOptions) const;
  Result<Menu> (App::*create_menu)(std::vector<MenuItem>) const;
  void (App::*exit)(int) const;
  int (App::*run)(RunEventHandler) const;

  const std::string& (Window::*label)() const;
  bool (Window::*alive)() const;
  bool (Window::*is_visible)() const;
  bool (Window::*is_minimized)() const;
  bool (Window::*is_maximized)() const;
  bool (Window::*is_focused)() const;
  double (Window::*scale_factor)() const;
  Size (Window::*inner_size)() const;
  Position (Window::*outer_position)() const;
  std::optional<Rect> (Window::*monitor_work_area)() const;
  Theme (Window::*theme)() const;
  Status (Window::*show)() const;
  Status (Window::*hide)() const;
  Status (Window::*minimize)() const;
  Status (Window::*unminimize)() const;
  Status (Window::*maximize)() const;
  Status (Window::*unmaximize)() const;
  Status (Window::*focus)() const;
  Status (Window::*request_attention)() const;
  Status (Window::*begin_move_drag)() const;
  Status (Window::*choose_folder)(std::string, std::optional<std::filesystem::path>,
                                  std::function<void(std::optional<std::filesystem::path>)>) const;
  Status (Window::*close)() const;
  Status (Window::*destroy)() const;
  Status (Window::*set_size)(Size) const;
  Status (Window::*set_min_size)(Size) const;
  Status (Window::*set_position)(Position) const;
  Status (Window::*center)() const;
  Status (Window::*set_title)(std::string) const;
  Status (Window::*eval)(std::string) const;
  Status (Window::*reload)() const;
  Status (Window::*snapshot_png)(std::filesystem::path, std::function<void(Status)>) const;

  Status (Menu::*set_item_text)(std::string_view, std::string) const;
  Status (Menu::*set_item_enabled)(std::string_view, bool) const;
  Status (Menu::*popup)() const;
  void* (Menu::*native_handle)() const;

  Result<TrayIcon> (*create_tray)(const App&, const Menu&, TrayOptions);
  bool (TrayIcon::*host_present)() const;
  bool (TrayIcon::*registered)() const;
  void (TrayIcon::*set_title_of_tray)(const std::string&) const;
  Status (TrayIcon::*show_balloon)(const std::string&, const std::string&, int, std::function<void()>) const;
  bool (*status_notifier_watcher_present)();
  Status (*show_message_window)(const std::string&, const std::string&);
};

// The table, loading the shared object from the program's folder on the first call; an error when
// it is missing, cannot be loaded or comes from another build.
Result<const DesktopCalls*> load_desktop_calls();
// The table when it is loaded already, else nothing; never loads.
const DesktopCalls* loaded_desktop_calls();

// Where the shared object is looked for: in the running program's own folder (empty when that is
// unknown). The launcher's update exchanges that folder whole, so both halves change together.
std::filesystem::path desktop_library_path();

}  // namespace tarnell::platform
