#pragma once
// The notification-area icon of the desktop launcher: a StatusNotifierItem (through the desktop's
// StatusNotifier watcher) carrying the launcher's tray menu, and desktop notifications as the
// icon's balloon.
//
// The item follows the watcher: when the watcher goes and comes back (a panel restart) the item
// registers again with its last title. Without a watcher on the session bus the icon is made all
// the same and shows once one appears; `host_present` tells whether one is there now.
//
// Threads: every call runs on the main thread of the shell (post with App::run_on_main).

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell.hpp"
#include "support/error.hpp"

namespace tarnell::platform {

struct TrayOptions {
  std::string id;     // the item's identity on the bus
  std::string title;  // shown by hosts as the item's name and tooltip
  std::string icon_name;
  // A folder holding "<icon_name>.png"; empty: the icon is looked up in the desktop's icon theme.
  std::filesystem::path icon_folder;
  // Position in the menu of the item that the host's secondary action (middle click) activates;
  // negative: none.
  int secondary_index = -1;
};

// The tray icon of the toolkit half (platform/shell_toolkit.hpp), behind TrayIcon.
class ToolkitTray {
 public:
  virtual ~ToolkitTray() = default;
  virtual bool host_present() const = 0;
  virtual bool registered() const = 0;
  virtual void set_title(const std::string& text) = 0;
  virtual Status show_balloon(const std::string& title, const std::string& text, int timeout_ms,
                              std::function<void()> on_click) = 0;
};

inline constexpr std::string_view kNoTrayIconText = "Нет значка трея";

class TrayIcon {
 public:
  TrayIcon() = default;
  explicit TrayIcon(std::shared_ptr<ToolkitTray> impl) : impl_(std::move(impl)) {}

  // Makes the item with `menu` as its menu, loading the toolkit half. Fails only when the item
  // cannot be made at all.
  static Result<TrayIcon> create(const App& app, const Menu& menu, TrayOptions options);

  // Whether a StatusNotifier watcher owns its bus name, as the bus last said (asked when the icon
  // was made, then followed): without one the item is shown nowhere.
  bool host_present() const { return impl_ && impl_->host_present(); }
  // Whether the item is currently registered with a watcher.
  bool registered() const { return impl_ && impl_->registered(); }

  // The title that hosts show as tooltip.
  void set_title(const std::string& text) const {
    if (impl_) impl_->set_title(text);
  }

  // Shows a notification for `timeout_ms`; `on_click` runs on the main thread when the user
  // clicks it (its default action). Fails when no notification service answers.
  Status show_balloon(const std::string& title, const std::string& text, int timeout_ms,
                      std::function<void()> on_click) const {
    if (!impl_) return fail(std::string(kNoTrayIconText));
    return impl_->show_balloon(title, text, timeout_ms, std::move(on_click));
  }

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<ToolkitTray> impl_;
};

}  // namespace tarnell::platform
