#pragma once
// The toolkit half of the shell and the tray: a shared object beside the program, loaded when the
// first window or tray icon is made, so that a command-line run never maps the toolkit, the web
// engine and their libraries. Its one exported function, the factory, gives the program the
// object that makes applications and tray icons (Toolkit); those make the windows and menus
// (the interfaces in shell.hpp and tray.hpp) that the program's handles call.
//
// Both halves are built with a stamp of the declarations they share (this header, shell.hpp and
// tray.hpp), and the factory gives its toolkit only to a program of the same stamp, so nothing of
// a half declared otherwise is ever called. The object is never unloaded (the handles it made
// hold its code).

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "support/error.hpp"

namespace tarnell::platform {

class Toolkit {
 public:
  // Opens the display and prepares the web context; fails without a display.
  virtual Result<std::shared_ptr<ToolkitApp>> build(AppParts parts) = 0;
  virtual Result<std::shared_ptr<ToolkitTray>> create_tray(ToolkitMenu& menu, TrayOptions options) = 0;
  // The message window of platform::show_message_window.
  virtual Status show_message_window(const std::string& title, const std::string& text) = 0;

 protected:
  ~Toolkit() = default;
};

inline constexpr std::string_view kDesktopLibraryFile = "libtarnell-desktop.so";
// The factory the shared object exports: the toolkit when `stamp` is the stamp that the object
// was built with, else null.
inline constexpr const char* kToolkitFactorySymbol = "tarnell_desktop_toolkit";
using ToolkitFactory = Toolkit* (*)(const char* stamp);

// The toolkit, loading the shared object from the program's folder on the first call; an error
// when it is missing, cannot be loaded or comes from another build.
Result<Toolkit*> load_toolkit();

// Where the shared object is looked for: in the running program's own folder (empty when that is
// unknown). The launcher's update exchanges that folder whole, so both halves change together.
std::filesystem::path desktop_library_path();

}  // namespace tarnell::platform
