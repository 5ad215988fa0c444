#pragma once
// The desktop web-view application shell: the event loop, windows with an embedded web view that
// shows the application's own page from the local origin, menus, and the bridge between the page
// and the host (one host-command handler, events emitted to windows by label).
//
// Threads: the event loop runs on the thread that calls App::run (the main thread). Handles (App,
// Window, Menu) may be used from any thread: questions asked off the main thread wait for the main
// thread to answer, actions and emits are posted and never wait. Code that holds a lock which the
// main thread might need must not ask window questions. The calls that wait (the window
// questions, create_window, create_menu) end the program in debug builds when the calling thread
// holds the launcher's state lock, on the main thread too (support/state_lock_mark.hpp).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/event_sink.hpp"
#include "support/error.hpp"
#include "support/state_lock_mark.hpp"

namespace tarnell::platform {

// The page's origin: the custom URI scheme of the application and its fixed host.
inline constexpr std::string_view kAppScheme = "tarnell";
inline constexpr std::string_view kAppOrigin = "tarnell://app";

// Shell commands of the page interface that the permission table may allow.
inline constexpr std::string_view kListenCommand = "plugin:event|listen";
inline constexpr std::string_view kUnlistenCommand = "plugin:event|unlisten";

struct CommandPermission {
  std::string command;  // kListenCommand, kUnlistenCommand
  std::string window;   // exact window label
};

// What the shell needs before it can start.
struct ShellConfig {
  std::string product_name;
  std::string identifier;
  std::string version;
  // Page files by key ("/index.html"), each one Brotli stream; decompressed when requested.
  std::map<std::string, std::string, std::less<>> page_files;
  // Content-Security-Policy sent with every HTML document; an entry of `document_policies` replaces
  // it for one key.
  std::string content_security_policy;
  std::map<std::string, std::string, std::less<>> document_policies;
  std::vector<CommandPermission> permissions;
  // Added to the top frame of every page of the local origin before the page's own scripts.
  // Empty: the shell's own page_interface_script().
  std::string page_interface_script;
  // The icon of every window, PNG images one per size (the window manager picks the size it
  // shows); empty: none.
  std::vector<std::string> default_icons;
  std::filesystem::path data_directory;  // web view data; empty: kept in memory
};

// The shell's page interface script. It publishes `window.tarnellShell` with
//   event.listen(name, handler) -> Promise<unlisten function>, handler({event, id, payload})
//   event.unlisten(name, id) -> Promise
//   core.invoke(command, args) -> Promise<result>, rejected with an Error on refusal
// `key` is the per-run secret that proves a call comes from this script.
std::string page_interface_script(std::string_view key);

// ---- Resources and navigation --------------------------------------------------------------

struct ResourceRequest {
  std::string uri;   // "tarnell://app/index.html"
  std::string path;  // "/index.html"
};

struct Resource {
  int status = 200;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers a request of the window's page: fills `response` and returns true, or returns false to
// leave it to the embedded page set.
using ResourceHook = std::function<bool(const ResourceRequest&, Resource&)>;
// Returns false to refuse a navigation of the window's top frame. Navigation away from the local
// origin is refused before the filter is asked.
using NavigationFilter = std::function<bool(std::string_view url)>;

// Serves one request from the page set: "/" means "/index.html"; HTML gets the security policy.
Resource serve_page_file(const ShellConfig& config, std::string_view path);
// Content type by the file name's extension.
std::string content_type_for(std::string_view path);

// ---- Windows -------------------------------------------------------------------------------

struct Size {
  int width = 0, height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
struct Position {
  int x = 0, y = 0;
};
struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
};

enum class Theme { Light, Dark };

struct WindowOptions {
  std::string label;
  std::string title;
  std::string path = "/";  // page path under the local origin
  Size size{800, 600};
  Size min_size{0, 0};
  bool visible = true;
  bool decorations = true;
  bool resizable = true;
  bool maximized = false;
  bool center = false;
  ResourceHook resource_hook;
  NavigationFilter navigation_filter;
};

enum class WindowEventKind {
  Resized,
  Moved,
  CloseRequested,
  Destroyed,
  Focused,
  ScaleFactorChanged,
  ThemeChanged,
};

struct WindowEvent {
  WindowEventKind kind;
  Size size;                   // Resized
  Position position;           // Moved
  bool focused = false;        // Focused
  double scale = 1;            // ScaleFactorChanged
  Theme theme = Theme::Light;  // ThemeChanged
  // CloseRequested: keeps the window open.
  void prevent_close() const {
    if (prevented_) *prevented_ = true;
  }
  bool* prevented_ = nullptr;
};

// ---- Menus ---------------------------------------------------------------------------------

struct MenuItem {
  std::string id;  // reported to the menu-event handler; empty with `separator`
  std::string text;
  bool enabled = true;
  bool separator = false;
};

// ---- Host commands -------------------------------------------------------------------------

// One call of a host command by a page. Resolve or reject it once, from any thread; an invocation
// dropped unanswered is rejected.
class Invocation {
 public:
  using Reply = std::function<void(Result<nlohmann::json>)>;
  Invocation(std::string window_label, std::string command, nlohmann::json args, Reply reply)
      : window_label_(std::move(window_label)),
        command_(std::move(command)),
        args_(std::move(args)),
        reply_(std::move(reply)) {}
  Invocation(Invocation&& o) noexcept
      : window_label_(std::move(o.window_label_)),
        command_(std::move(o.command_)),
        args_(std::move(o.args_)),
        reply_(std::exchange(o.reply_, nullptr)) {}
  Invocation& operator=(Invocation&&) = delete;
  Invocation(const Invocation&) = delete;
  ~Invocation() {
    if (reply_) reject("Вызов не обработан");
  }

  const std::string& window_label() const { return window_label_; }
  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  nlohmann::json take_args() { return std::move(args_); }

  void resolve(nlohmann::json value = nullptr) {
    if (auto r = std::exchange(reply_, nullptr)) r(std::move(value));
  }
  void reject(std::string text) {
    if (auto r = std::exchange(reply_, nullptr)) r(std::unexpected(Error(std::move(text))));
  }

 private:
  std::string window_label_;
  std::string command_;
  nlohmann::json args_;
  Reply reply_;
};

// The shell's text for a refused call of a command nobody handles.
inline constexpr std::string_view kUnknownCommandText = "Неизвестная команда";
inline constexpr std::string_view kCommandNotAllowedText = "Команда не разрешена";
// What an action or question of a closed application or window answers.
inline constexpr std::string_view kAppClosedText = "Окно приложения закрыто";
inline constexpr std::string_view kWindowClosedText = "Окно закрыто";

class App;
class Window;
class Menu;
// Returns true when it took the call (and moved the invocation out); false refuses it.
using CommandHandler = std::function<bool(const App&, Invocation&)>;
using SetupHook = std::function<Status(const App&)>;
using WindowEventHandler = std::function<void(const App&, const Window&, const WindowEvent&)>;
using MenuEventHandler = std::function<void(const App&, std::string_view item_id)>;

struct RunEvent {
  enum class Kind { ExitRequested, Exit } kind;
  std::optional<int> code;  // ExitRequested: the code given to App::exit, none when the last window closed
  // ExitRequested without a code: keeps the loop running.
  void prevent_exit() const {
    if (prevented_) *prevented_ = true;
  }
  bool* prevented_ = nullptr;
};
using RunEventHandler = std::function<void(const App&, const RunEvent&)>;

// ---- The toolkit half ----------------------------------------------------------------------

// The objects of the toolkit half (platform/shell_toolkit.hpp) behind the handles below: each
// operation of an application, window or menu is declared here and defined once, in the toolkit
// half; a handle only passes the call on (after the state-lock check of a call that waits). A
// window that is gone, or an application whose loop has ended, answers its questions with the
// fallback that the handle names and fails its actions.
class ToolkitWindow {
 public:
  virtual ~ToolkitWindow() = default;
  virtual const std::string& label() const = 0;
  virtual bool alive() const = 0;
  virtual bool is_visible() = 0;
  virtual bool is_minimized() = 0;
  virtual bool is_maximized() = 0;
  virtual bool is_focused() = 0;
  virtual double scale_factor() = 0;
  virtual Size inner_size() = 0;
  virtual Position outer_position() = 0;
  virtual std::optional<Rect> monitor_work_area() = 0;
  virtual Theme theme() = 0;
  virtual Status show() = 0;
  virtual Status hide() = 0;
  virtual Status minimize() = 0;
  virtual Status unminimize() = 0;
  virtual Status maximize() = 0;
  virtual Status unmaximize() = 0;
  virtual Status focus() = 0;
  virtual Status request_attention() = 0;
  virtual Status begin_move_drag() = 0;
  virtual Status choose_folder(std::string title, std::optional<std::filesystem::path> start,
                               std::function<void(std::optional<std::filesystem::path>)> done) = 0;
  virtual Status close() = 0;
  virtual Status destroy() = 0;
  virtual Status set_size(Size size) = 0;
  virtual Status set_min_size(Size size) = 0;
  virtual Status set_position(Position p) = 0;
  virtual Status center() = 0;
  virtual Status set_title(std::string title) = 0;
  virtual Status eval(std::string script) = 0;
  virtual Status reload() = 0;
  virtual Status snapshot_png(std::filesystem::path file, std::function<void(Status)> done) = 0;
};

class ToolkitMenu {
 public:
  virtual ~ToolkitMenu() = default;
  virtual Status set_item_text(std::string_view id, std::string text) = 0;
  virtual Status set_item_enabled(std::string_view id, bool enabled) = 0;
  virtual Status popup() = 0;
};

class ToolkitApp {
 public:
  virtual ~ToolkitApp() = default;
  virtual std::shared_ptr<void> find_state(std::type_index type) const = 0;
  virtual const ShellConfig& config() const = 0;
  virtual bool on_main_thread() const = 0;
  virtual Status run_on_main(std::function<void(const App&)> fn) = 0;
  virtual void emit_to(std::string_view label, std::string_view event, std::string payload_json) = 0;
  virtual std::optional<Window> get_window(std::string_view label) = 0;
  virtual Result<Window> create_window(WindowOptions options) = 0;
  virtual Result<Menu> create_menu(std::vector<MenuItem> items) = 0;
  virtual void exit(int code) = 0;
  virtual int run(RunEventHandler on_event) = 0;
};

// ---- Handles -------------------------------------------------------------------------------

// A window of the application, made by App::create_window. Cheap to copy; may outlive its window.
class Window {
 public:
  explicit Window(std::shared_ptr<ToolkitWindow> impl) : impl_(std::move(impl)) {}

  const std::string& label() const { return impl_->label(); }
  // False once the window is destroyed.
  bool alive() const { return impl_->alive(); }

  // Questions; a window that is gone answers false, 1, zero sizes, nothing and Light.
  bool is_visible() const { return asked("Window::is_visible").is_visible(); }
  bool is_minimized() const { return asked("Window::is_minimized").is_minimized(); }
  bool is_maximized() const { return asked("Window::is_maximized").is_maximized(); }
  bool is_focused() const { return asked("Window::is_focused").is_focused(); }
  double scale_factor() const { return asked("Window::scale_factor").scale_factor(); }
  Size inner_size() const { return asked("Window::inner_size").inner_size(); }
  Position outer_position() const { return asked("Window::outer_position").outer_position(); }
  // Work area of the monitor the window is on (without panels); nothing when unknown.
  std::optional<Rect> monitor_work_area() const { return asked("Window::monitor_work_area").monitor_work_area(); }
  Theme theme() const { return asked("Window::theme").theme(); }

  // Actions are posted to the main thread; they fail only when the window or the loop is gone.
  Status show() const { return impl_->show(); }
  Status hide() const { return impl_->hide(); }
  Status minimize() const { return impl_->minimize(); }
  Status unminimize() const { return impl_->unminimize(); }
  Status maximize() const { return impl_->maximize(); }
  Status unmaximize() const { return impl_->unmaximize(); }
  Status focus() const { return impl_->focus(); }
  Status request_attention() const { return impl_->request_attention(); }
  // Starts moving the window with the mouse from the pointer's place, as a press on a title bar
  // does (the window manager's move when it offers one, else the toolkit's own).
  Status begin_move_drag() const { return impl_->begin_move_drag(); }
  // Shows the system folder picker over the window, starting in `start` when given; `done` runs
  // on the main thread with the chosen folder, or none when the user cancelled.
  Status choose_folder(std::string title, std::optional<std::filesystem::path> start,
                       std::function<void(std::optional<std::filesystem::path>)> done) const {
    return impl_->choose_folder(std::move(title), std::move(start), std::move(done));
  }
  Status close() const { return impl_->close(); }      // like the user's close: raises CloseRequested
  Status destroy() const { return impl_->destroy(); }  // ends the window without asking
  Status set_size(Size size) const { return impl_->set_size(size); }
  Status set_min_size(Size size) const { return impl_->set_min_size(size); }
  Status set_position(Position p) const { return impl_->set_position(p); }
  Status center() const { return impl_->center(); }
  Status set_title(std::string title) const { return impl_->set_title(std::move(title)); }
  // Runs `script` in the page's top frame; the result is dropped. For scripts of the host's own
  // (never data of outside origin spliced in): data goes to the page with App::emit_to.
  Status eval(std::string script) const { return impl_->eval(std::move(script)); }
  Status reload() const { return impl_->reload(); }
  // Writes the visible page as a PNG image; `done` runs on the main thread.
  Status snapshot_png(std::filesystem::path file, std::function<void(Status)> done) const {
    return impl_->snapshot_png(std::move(file), std::move(done));
  }

 private:
  // A question waits for the main thread: refused under the state lock, on every thread and even
  // when the window is gone, so that the check does not depend on the window's lifetime.
  ToolkitWindow& asked(std::string_view call) const {
    expect_state_lock_free(call);
    return *impl_;
  }
  std::shared_ptr<ToolkitWindow> impl_;
};

// A menu made by App::create_menu: the tray's menu, or one opened at the pointer.
class Menu {
 public:
  explicit Menu(std::shared_ptr<ToolkitMenu> impl) : impl_(std::move(impl)) {}

  // Fail only when the application is gone.
  Status set_item_text(std::string_view id, std::string text) const {
    return impl_->set_item_text(id, std::move(text));
  }
  Status set_item_enabled(std::string_view id, bool enabled) const { return impl_->set_item_enabled(id, enabled); }
  // Opens the menu at the pointer.
  Status popup() const { return impl_->popup(); }

 private:
  friend class TrayIcon;
  std::shared_ptr<ToolkitMenu> impl_;
};

// The handle to the running application. Cheap to copy; may outlive the loop (then every action
// fails and every emit is dropped). A handle made empty answers as one whose loop has ended.
class App : public EventSink {
 public:
  App() = default;
  explicit App(std::shared_ptr<ToolkitApp> impl) : impl_(std::move(impl)) {}

  template <class T>
  std::shared_ptr<T> state() const {
    return impl_ ? std::static_pointer_cast<T>(impl_->find_state(std::type_index(typeid(T)))) : nullptr;
  }

  const ShellConfig& config() const {
    static const ShellConfig none;
    return impl_ ? impl_->config() : none;
  }

  // Runs `fn` on the main thread, after what was posted before it. Fails when the loop is gone.
  Status run_on_main(std::function<void(const App&)> fn) const {
    return impl_ ? impl_->run_on_main(std::move(fn)) : fail(std::string(kAppClosedText));
  }
  bool on_main_thread() const { return impl_ && impl_->on_main_thread(); }

  // Sends `payload_json` (JSON text) as event `event` to every window labelled `label` whose page
  // listens for it. Never waits and never fails: an undeliverable event is dropped.
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) const override {
    if (impl_) impl_->emit_to(label, event, std::move(payload_json));
  }

  std::optional<Window> get_window(std::string_view label) const {
    return impl_ ? impl_->get_window(label) : std::nullopt;
  }
  Result<Window> create_window(WindowOptions options) const {
    expect_state_lock_free("App::create_window");
    return impl_ ? impl_->create_window(std::move(options)) : fail(std::string(kAppClosedText));
  }
  Result<Menu> create_menu(std::vector<MenuItem> items) const {
    expect_state_lock_free("App::create_menu");
    return impl_ ? impl_->create_menu(std::move(items)) : fail(std::string(kAppClosedText));
  }

  // Ends the loop; App::run returns `code`.
  void exit(int code) const {
    if (impl_) impl_->exit(code);
  }

  // Runs the event loop on this thread until exit; calls the set-up hook first. Returns the exit
  // code, 101 when the set-up hook failed.
  int run(RunEventHandler on_event = {}) const { return impl_ ? impl_->run(std::move(on_event)) : 101; }

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  std::shared_ptr<ToolkitApp> impl_;
};

// ---- Builder -------------------------------------------------------------------------------

// What the builder hands the toolkit half to make the application of.
struct AppParts {
  ShellConfig config;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  SetupHook setup;
  WindowEventHandler window_handler;
  MenuEventHandler menu_handler;
};

class AppBuilder {
 public:
  explicit AppBuilder(ShellConfig config) { parts_.config = std::move(config); }

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    parts_.states[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  AppBuilder& on_command(CommandHandler handler) {
    parts_.command_handler = std::move(handler);
    return *this;
  }
  AppBuilder& setup(SetupHook hook) {
    parts_.setup = std::move(hook);
    return *this;
  }
  AppBuilder& on_window_event(WindowEventHandler handler) {
    parts_.window_handler = std::move(handler);
    return *this;
  }
  AppBuilder& on_menu_event(MenuEventHandler handler) {
    parts_.menu_handler = std::move(handler);
    return *this;
  }

  // Loads the toolkit half, opens the display and prepares the web context; fails when the half
  // is missing, broken or of another build, and without a display.
  Result<App> build();

 private:
  AppParts parts_;
};

// ---- Message window ------------------------------------------------------------------------

// A small window of its own with `text` and a close button, shown on the display of the
// environment outside any application loop, for a program that ends before it opens its own
// window; returns once the player has closed it. An error when there is no display.
Status show_message_window(const std::string& title, const std::string& text);

}  // namespace tarnell::platform
