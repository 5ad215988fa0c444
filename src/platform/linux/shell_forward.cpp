// The program's side of the shell and tray functions that need the toolkit: each calls the toolkit
// half through its table (platform/shell_library.hpp). Making an application or a tray icon loads
// the toolkit half; every other handle was made by it, so a handle without an object behind it is
// all that reaches these functions before that, and it gets the answer of a closed window.
//
// The state-lock check of the calls that wait runs here, on the program's own record of the
// thread's locks.

#include <mutex>

#include "platform/shell_library.hpp"
#include "platform/linux/shell_software_gl.hpp"
#include "support/state_lock_mark.hpp"

namespace tarnell::platform {

namespace {

// The error texts for calls made before the toolkit half is loaded: this one for App, Menu and
// tray creation, the next for the window actions.
constexpr std::string_view kAppClosedText = "Окно приложения закрыто";
constexpr std::string_view kWindowClosedText = "Окно закрыто";

}  // namespace

// Calls `member` of the toolkit half on this handle when that half is loaded, else gives `closed`.
#define TARNELL_DESKTOP_CALL(member, closed, ...)                                                     \
  if (const DesktopCalls* calls = loaded_desktop_calls()) return (this->*calls->member)(__VA_ARGS__); \
  return closed

// ---- App -----------------------------------------------------------------------------------

std::shared_ptr<void> App::find_state(std::type_index type) const { TARNELL_DESKTOP_CALL(find_state, nullptr, type); }

// Returns a reference, so the fallback must be static; a temporary would be gone before the caller
// could read it.
const ShellConfig& App::config() const {
  static const ShellConfig none;
  TARNELL_DESKTOP_CALL(config, none);
}

// Without the toolkit half `fn` is dropped without being run, and the failure is the only sign of
// it.
Status App::run_on_main(std::function<void(const App&)> fn) const {
  TARNELL_DESKTOP_CALL(run_on_main, fail(std::string(kAppClosedText)), std::move(fn));
}

// Before the toolkit half is loaded the answer is false on every thread.
bool App::on_main_thread() const { TARNELL_DESKTOP_CALL(on_main_thread, false); }

// The table entry is a plain function that takes the App as its first argument, not a member
// pointer like most others here. Without the toolkit half the event is silently dropped.
void App::emit_to(std::string_view label, std::string_view event, std::string payload_json) const {
  if (const DesktopCalls* calls = loaded_desktop_calls()) calls->emit_to(*this, label, event, std::move(payload_json));
}

std::optional<Window> App::get_window(std::string_view label) const {
  TARNELL_DESKTOP_CALL(get_window, std::nullopt, label);
}

Result<Window> App::create_window(WindowOptions options) const {
  // Checked before the table is looked at, so a call made under the state lock is noticed even
  // when the toolkit half is not loaded.
  expect_state_lock_free("App::create_window");
  TARNELL_DESKTOP_CALL(create_window, fail(std::string(kAppClosedText)), std::move(options));
}

Result<Menu> App::create_menu(std::vector<MenuItem> items) const {
  expect_state_lock_free("App::create_menu");
  TARNELL_DESKTOP_CALL(create_menu, fail(std::string(kAppClosedText)), std::move(items));
}

// Without the toolkit half this returns and the process goes on, so code after the call can still
// run.
void App::exit(int code) const {
  if (const DesktopCalls* calls = loaded_desktop_calls()) (this->*calls->exit)(code);
}

// Without the toolkit half it returns 101 at once and on_event is never called.
int App::run(RunEventHandler on_event) const { TARNELL_DESKTOP_CALL(run, 101, std::move(on_event)); }

// Unlike the App functions above, this one loads the toolkit half. If loading fails, its error is
// returned and the variables below are not set.
Result<App> AppBuilder::build() {
  const DesktopCalls* calls = TARNELL_TRY(load_desktop_calls());
  // In the program's own environment record, so that the programs it starts do not inherit them.
  static std::once_flag software_gl_once;
  // Runs once per process, however often build is called, and before the toolkit half's own build.
  std::call_once(software_gl_once, [] { linux_shell::apply_software_gl_variables(); });
  return (this->*calls->build)();
}

// ---- Window --------------------------------------------------------------------------------

const std::string& Window::label() const {
  // Static for the same reason as in App::config: the caller gets a reference to it.
  static const std::string none;
  TARNELL_DESKTOP_CALL(label, none);
}
bool Window::alive() const { TARNELL_DESKTOP_CALL(alive, false); }

// The questions wait for the main thread: refused under the state lock even when the window is gone.
bool Window::is_visible() const {
  // The check is a statement of its own ahead of the macro, because the macro returns from the
  // function. The other questions below keep the same order.
  expect_state_lock_free("Window::is_visible");
  TARNELL_DESKTOP_CALL(is_visible, false);
}
bool Window::is_minimized() const {
  expect_state_lock_free("Window::is_minimized");
  TARNELL_DESKTOP_CALL(is_minimized, false);
}
bool Window::is_maximized() const {
  expect_state_lock_free("Window::is_maximized");
  TARNELL_DESKTOP_CALL(is_maximized, false);
}
bool Window::is_focused() const {
  expect_state_lock_free("Window::is_focused");
  TARNELL_DESKTOP_CALL(is_focused, false);
}
// 1.0 leaves sizes unchanged when a caller multiplies or divides by it, where 0 would not.
double Window::scale_factor() const {
  expect_state_lock_free("Window::scale_factor");
  TARNELL_DESKTOP_CALL(scale_factor, 1.0);
}
Size Window::inner_size() const {
  expect_state_lock_free("Window::inner_size");
  TARNELL_DESKTOP_CALL(inner_size, Size{});
}
Position Window::outer_position() const {
  expect_state_lock_free("Window::outer_position");
  TARNELL_DESKTOP_CALL(outer_position, Position{});
}
// No value is also the answer without the toolkit half, so callers need a plan for an unknown work
// area.
std::optional<Rect> Window::monitor_work_area() const {
  expect_state_lock_free("Window::monitor_work_area");
  TARNELL_DESKTOP_CALL(monitor_work_area, std::nullopt);
}
Theme Window::theme() const {
  expect_state_lock_free("Window::theme");
  TARNELL_DESKTOP_CALL(theme, Theme::Light);
}

// Expands to an if and a return, so it has to be the last thing in a function body. The ## drops
// the comma when no arguments follow: TARNELL_WINDOW_ACTION(show) ends in a call with empty
// parentheses.
#define TARNELL_WINDOW_ACTION(name, ...) TARNELL_DESKTOP_CALL(name, fail(std::string(kWindowClosedText)), ##__VA_ARGS__)

// The actions from here on go straight to the table without a state-lock check on this side, and
// report a missing toolkit half as a failed Status.
Status Window::show() const { TARNELL_WINDOW_ACTION(show); }
Status Window::hide() const { TARNELL_WINDOW_ACTION(hide); }
Status Window::minimize() const { TARNELL_WINDOW_ACTION(minimize); }
Status Window::unminimize() const { TARNELL_WINDOW_ACTION(unminimize); }
Status Window::maximize() const { TARNELL_WINDOW_ACTION(maximize); }
Status Window::unmaximize() const { TARNELL_WINDOW_ACTION(unmaximize); }
Status Window::focus() const { TARNELL_WINDOW_ACTION(focus); }
Status Window::request_attention() const { TARNELL_WINDOW_ACTION(request_attention); }
Status Window::begin_move_drag() const { TARNELL_WINDOW_ACTION(begin_move_drag); }
// If the toolkit half is not loaded, `done` is never called, so a caller that waits for it must
// look at the returned Status first.
Status Window::choose_folder(std::string title, std::optional<std::filesystem::path> start,
                             std::function<void(std::optional<std::filesystem::path>)> done) const {
  TARNELL_WINDOW_ACTION(choose_folder, std::move(title), std::move(start), std::move(done));
}
Status Window::close() const { TARNELL_WINDOW_ACTION(close); }
Status Window::destroy() const { TARNELL_WINDOW_ACTION(destroy); }
Status Window::set_size(Size size) const { TARNELL_WINDOW_ACTION(set_size, size); }
Status Window::set_min_size(Size size) const { TARNELL_WINDOW_ACTION(set_min_size, size); }
Status Window::set_position(Position p) const { TARNELL_WINDOW_ACTION(set_position, p); }
Status Window::center() const { TARNELL_WINDOW_ACTION(center); }
// The text is taken by value and moved on. The move sits in the branch where the toolkit half is
// loaded, so nothing is moved otherwise.
Status Window::set_title(std::string title) const { TARNELL_WINDOW_ACTION(set_title, std::move(title)); }
Status Window::eval(std::string script) const { TARNELL_WINDOW_ACTION(eval, std::move(script)); }
Status Window::reload() const { TARNELL_WINDOW_ACTION(reload); }
// As with choose_folder, `done` is not called when the failure comes from this side.
Status Window::snapshot_png(std::filesystem::path file, std::function<void(Status)> done) const {
  TARNELL_WINDOW_ACTION(snapshot_png, std::move(file), std::move(done));
}

// ---- Menu ----------------------------------------------------------------------------------

Status Menu::set_item_text(std::string_view id, std::string text) const {
  TARNELL_DESKTOP_CALL(set_item_text, fail(std::string(kAppClosedText)), id, std::move(text));
}
Status Menu::set_item_enabled(std::string_view id, bool enabled) const {
  TARNELL_DESKTOP_CALL(set_item_enabled, fail(std::string(kAppClosedText)), id, enabled);
}
Status Menu::popup() const { TARNELL_DESKTOP_CALL(popup, fail(std::string(kAppClosedText))); }
// Callers must expect a null pointer, which is the answer while the toolkit half is not loaded.
void* Menu::native_handle() const { TARNELL_DESKTOP_CALL(native_handle, nullptr); }

// ---- Tray ----------------------------------------------------------------------------------

Result<TrayIcon> TrayIcon::create(const App& app, const Menu& menu, TrayOptions options) {
  // Tested before loading, so an empty App handle fails without bringing in the toolkit half.
  if (!app) return fail(std::string(kAppClosedText));
  const DesktopCalls* calls = TARNELL_TRY(load_desktop_calls());
  // There is no TrayIcon yet to call a member on, so the table holds a plain function for this.
  return calls->create_tray(app, menu, std::move(options));
}
bool TrayIcon::host_present() const { TARNELL_DESKTOP_CALL(host_present, false); }
bool TrayIcon::registered() const { TARNELL_DESKTOP_CALL(registered, false); }
// The table's set_title entry belongs to Window, so the tray's has a name of its own. The call is
// written out because there is no value to return, and without the toolkit half it does nothing.
void TrayIcon::set_title(const std::string& text) const {
  if (const DesktopCalls* calls = loaded_desktop_calls()) (this->*calls->set_title_of_tray)(text);
}
// Without the toolkit half on_click is dropped and the call fails with a text of its own.
Status TrayIcon::show_balloon(const std::string& title, const std::string& text, int timeout_ms,
                              std::function<void()> on_click) const {
  TARNELL_DESKTOP_CALL(show_balloon, fail("Нет значка трея"), title, text, timeout_ms, std::move(on_click));
}

// Needs no App and may itself load the toolkit half. A failed load is answered with false, so the
// caller cannot tell it from a missing watcher.
bool status_notifier_watcher_present() {
  auto calls = load_desktop_calls();
  return calls && (*calls)->status_notifier_watcher_present();
}

// Works without an App or a window, loading the toolkit half if needed. A failed load comes back
// as the error, so the caller knows the text was not shown.
Status show_message_window(const std::string& title, const std::string& text) {
  const DesktopCalls* calls = TARNELL_TRY(load_desktop_calls());
  return calls->show_message_window(title, text);
}

#undef TARNELL_WINDOW_ACTION
#undef TARNELL_DESKTOP_CALL

}  // namespace tarnell::platform
