// The toolkit half's one exported symbol: the table of its shell and tray functions that the
// program calls through (platform/shell_library.hpp).

#include "platform/shell_library.hpp"

namespace tarnell::platform {

struct detail::DesktopEntry {
  static const DesktopCalls& calls() {
    static const DesktopCalls table{
        .stamp = TARNELL_DESKTOP_STAMP,
        .build = &AppBuilder::build,
        .find_state = &App::find_state,
        .config = &App::config,
        .run_on_main = &App::run_on_main,
        .on_main_thread = &App::on_main_thread,
        // A qualified call does not go through the object's table of virtual functions.
        .emit_to = [](const App& app, std::string_view label, std::string_view event,
                      std::string payload_json) { app.App::emit_to(label, event, std::move(payload_json)); },
        .get_window = &App::get_window,
        .create_window = &App::create_window,
        .create_menu = &App::create_menu,
        .exit = &App::exit,
        .run = &App::run,
        .label = &Window::label,
        .alive = &Window::alive,
        .is_visible = &Window::is_visible,
        .is_minimized = &Window::is_minimized,
        .is_maximized = &Window::is_maximized,
        .is_focused = &Window::is_focused,
        .scale_factor = &Window::scale_factor,
        .inner_size = &Window::inner_size,
        .outer_position = &Window::outer_position,
        .monitor_work_area = &Window::monitor_work_area,
        .theme = &Window::theme,
        .show = &Window::show,
        .hide = &Window::hide,
        .minimize = &Window::minimize,
        .unminimize = &Window::unminimize,
        .maximize = &Window::maximize,
        .unmaximize = &Window::unmaximize,
        .focus = &Window::focus,
        .request_attention = &Window::request_attention,
        .begin_move_drag = &Window::begin_move_drag,
        .choose_folder = &Window::choose_folder,
        .close = &Window::close,
        .destroy = &Window::destroy,
        .set_size = &Window::set_size,
        .set_min_size = &Window::set_min_size,
        .set_position = &Window::set_position,
        .center = &Window::center,
        .set_title = &Window::set_title,
        .eval = &Window::eval,
        .reload = &Window::reload,
        .snapshot_png = &Window::snapshot_png,
        .set_item_text = &Menu::set_item_text,
        .set_item_enabled = &Menu::set_item_enabled,
        .popup = &Menu::popup,
        .native_handle = &Menu::native_handle,
        .create_tray = &TrayIcon::create,
        .host_present = &TrayIcon::host_present,
        .registered = &TrayIcon::registered,
        .set_title_of_tray = &TrayIcon::set_title,
        .show_balloon = &TrayIcon::show_balloon,
        .status_notifier_watcher_present = &status_notifier_watcher_present,
        .show_message_window = &show_message_window,
    };
    return table;
  }
};

}  // namespace tarnell::platform

extern "C" [[gnu::visibility("default")]] const tarnell::platform::DesktopCalls* tarnell_desktop_calls() {
  return &tarnell::platform::detail::DesktopEntry::calls();
}
