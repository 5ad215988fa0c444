#pragma once
// The toolkit half's two parts, which its factory (shell_toolkit_entry.cpp) puts together: the
// shell on GTK and WebKitGTK (shell_gtk.cpp) and the tray icon (tray_appindicator.cpp).

#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "platform/shell.hpp"
#include "platform/tray.hpp"
#include "support/error.hpp"

namespace tarnell::platform::linux_shell {

// Opens the display and prepares the web context; fails without a display.
Result<std::shared_ptr<ToolkitApp>> build_app(AppParts parts);
// The toolkit's menu of a menu that this half made; null for one it did not make or that is gone.
GtkWidget* menu_widget(ToolkitMenu& menu);

// A modal message window outside any application loop; returns once it was closed.
Status show_message_window(const std::string& title, const std::string& text);

// The tray icon with `menu` (a GtkMenu) as its menu.
Result<std::shared_ptr<ToolkitTray>> create_tray(GtkWidget* menu, TrayOptions options);

}  // namespace tarnell::platform::linux_shell
