#include "startup/tray_desktop.hpp"

#include "core/messages.hpp"
#include "core/paths.hpp"
#include "platform/console.hpp"
#include "platform/single_instance.hpp"
#include "platform/tray.hpp"
#include "startup/desktop_run.hpp"

namespace tarnell::startup {

namespace {

// The icon file beside the show event: the largest image of the shell's default window icon
// (hosts scale it to their panel), named for the icon theme lookup of the tray host. None when it
// cannot be written; the host then looks the name up in the desktop's icon theme (the installed
// icons).
std::filesystem::path write_tray_icon(const platform::App& app) {
  const auto& icons = app.config().default_icons;
  if (icons.empty()) return {};
  const std::string& png = icons.back();
  auto runtime = platform::runtime_folder();
  if (!runtime) return {};
  std::filesystem::path folder = *runtime / "tarnell-icons";
  if (!core::write_file_atomically(folder, std::string(kTrayIconName) + ".png", png)) return {};
  return folder;
}

}  // namespace

Status create_tray_icon(const platform::App& app, const platform::Menu& menu) {
  auto run = app.state<DesktopRun>();
  if (!run) return fail("Не удалось показать значок трея");
  if (!app.get_window(core::kMainWindowLabel)) return fail("Окно лаунчера не создано");
  platform::TrayOptions options{
      .id = std::string(kTrayIconName),
      .title = std::string(kTrayTitle),
      .icon_name = std::string(kTrayIconName),
      .icon_folder = write_tray_icon(app),
      .secondary_index = 0,  // "show" is always the first item
  };
  auto icon = platform::TrayIcon::create(app, menu, std::move(options));
  if (!icon) return fail(Error::wrap("Не удалось показать значок трея", icon.error()));
  if (!icon->host_present()) platform::write_standard_error(std::string(kNoTrayHostText) + "\n");
  run->tray = std::move(*icon);
  return {};
}

void show_tray_balloon(const platform::App& app, std::string_view language) {
  auto window = app.get_window(core::kMainWindowLabel);
  if (!window) return;
  if (!window->is_visible()) return;  // already hidden: no balloon
  if (!window->hide()) return;
  auto run = app.state<DesktopRun>();
  if (!run || !run->tray) return;
  (void)run->tray.show_balloon(std::string(kTrayTitle), tray_balloon_text(language), kTrayBalloonTimeoutMs,
                               [app] { show_main_window(app); });
}

void hide_to_tray(const platform::App& app, std::string_view language) {
  (void)app.run_on_main([language = std::string(language)](const platform::App& a) { show_tray_balloon(a, language); });
}

void set_tray_tooltip(const platform::App& app, std::string text) {
  (void)app.run_on_main([text = std::move(text)](const platform::App& a) {
    auto run = a.state<DesktopRun>();
    if (run && run->tray) run->tray.set_title(text);
  });
}

void DesktopTraySurface::set_item_text(std::string_view item_id, std::string text) {
  if (run_->tray_menu) (void)run_->tray_menu->set_item_text(item_id, std::move(text));
}

void DesktopTraySurface::set_item_enabled(std::string_view item_id, bool enabled) {
  if (run_->tray_menu) (void)run_->tray_menu->set_item_enabled(item_id, enabled);
}

void DesktopTraySurface::set_tooltip(std::string text) {
  std::optional<platform::App> app;
  {
    std::lock_guard lock(run_->app_mu);
    app = run_->app;
  }
  if (app) set_tray_tooltip(*app, std::move(text));
}

}  // namespace tarnell::startup
