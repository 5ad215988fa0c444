#pragma once
// The desktop half of the tray: the notification-area icon with the tray menu, its balloon when
// the window hides to the tray, its tooltip, and applying the tray's texts to menu and icon.

#include <memory>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "startup/tray.hpp"
#include "startup/tray_status.hpp"
#include "support/error.hpp"

namespace tarnell::startup {

struct DesktopRun;

inline constexpr std::string_view kTrayIconName = "tarnell-launcher";
inline constexpr int kTrayBalloonTimeoutMs = 5000;
inline constexpr std::string_view kNoTrayHostText =
    "Значок в трее недоступен: на рабочем столе нет области уведомлений";

// Adds the icon with `menu` once the main window exists. A desktop without a StatusNotifier host
// does not stop the launcher: the icon waits for one and a line on standard error says so; until
// one comes, closing the window quits and a tray start shows the window.
Status create_tray_icon(const platform::App& app, const platform::Menu& menu);

// Main thread: hides the main window and, when it was visible, shows the balloon in `language`;
// clicking the balloon brings the window back.
void show_tray_balloon(const platform::App& app, std::string_view language);
// Posts show_tray_balloon to the main thread; a failed post is ignored.
void hide_to_tray(const platform::App& app, std::string_view language);
// Posts the tooltip (the item's title) to the main thread.
void set_tray_tooltip(const platform::App& app, std::string text);
// The tray as the running state drives it, over the desktop run's menu and icon: registered as
// managed state in normal mode only (the demonstration menu keeps its texts). Item changes are
// posted to the main thread by the menu; the tooltip is posted through the application handle that
// the set-up stores in the run.
class DesktopTraySurface final : public TraySurface {
 public:
  explicit DesktopTraySurface(std::shared_ptr<DesktopRun> run) : run_(std::move(run)) {}
  void set_item_text(std::string_view item_id, std::string text) override;
  void set_item_enabled(std::string_view item_id, bool enabled) override;
  void set_tooltip(std::string text) override;

 private:
  std::shared_ptr<DesktopRun> run_;
};

}  // namespace tarnell::startup
