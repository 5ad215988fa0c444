// The toolkit half's one exported function: the factory that gives the program its toolkit
// (platform/shell_toolkit.hpp), the shell of shell_gtk.cpp and the tray of tray_appindicator.cpp.

#include <string_view>

#include "platform/linux/shell_gtk.hpp"
#include "platform/shell_toolkit.hpp"

namespace tarnell::platform::linux_shell {
namespace {

class GtkToolkit final : public Toolkit {
 public:
  Result<std::shared_ptr<ToolkitApp>> build(AppParts parts) override { return build_app(std::move(parts)); }
  Result<std::shared_ptr<ToolkitTray>> create_tray(ToolkitMenu& menu, TrayOptions options) override {
    return linux_shell::create_tray(menu_widget(menu), std::move(options));
  }
  Status show_message_window(const std::string& title, const std::string& text) override {
    return linux_shell::show_message_window(title, text);
  }
};

}  // namespace
}  // namespace tarnell::platform::linux_shell

extern "C" [[gnu::visibility("default")]] tarnell::platform::Toolkit* tarnell_desktop_toolkit(const char* stamp) {
  static tarnell::platform::linux_shell::GtkToolkit toolkit;
  if (stamp == nullptr || std::string_view(stamp) != TARNELL_DESKTOP_STAMP) return nullptr;
  return &toolkit;
}
