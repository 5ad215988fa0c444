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

namespace detail {
struct AppImpl;
struct WindowImpl;
struct MenuImpl;
struct DesktopEntry;
}  // namespace detail

class Window {
 public:
  const std::string& label() const;

  bool is_visible() const;
  bool is_minimized() const;
  bool is_maximized() const;
  bool is_focused() const;
  double scale_factor() const;
  Size inner_size() const;
  Position outer_position() const;
  // Work area of the monitor the window is on (without panels); nothing when unknown.
  std::optional<Rect> monitor_work_area() const;
  Theme theme() const;

  // Actions are posted to the main thread; they fail only when the window or the loop is gone.
  Status show() const;
  Status hide() const;
  Status minimize() const;
  Status unminimize() const;
  Status maximize() const;
  Status unmaximize() const;
  Status focus() const;
  Status request_attention() const;
  // Starts moving the window with the mouse from the pointer's place, as a press on a title bar
  // does (the window manager's move when it offers one, else the toolkit's own).
  Status begin_move_drag() const;
  // Shows the system folder picker over the window, starting in `start` when given; `done` runs
  // on the main thread with the chosen folder, or none when the user cancelled.
  Status choose_folder(std::string title, std::optional<std::filesystem::path> start,
                       std::function<void(std::optional<std::filesystem::path>)> done) const;
  Status close() const;    // like the user's close: raises CloseRequested
  Status destroy() const;  // ends the window without asking
  Status set_size(Size size) const;
  Status set_min_size(Size size) const;
  Status set_position(Position p) const;
  Status center() const;
  Status set_title(std::string title) const;
  // Runs `script` in the page's top frame; the result is dropped. For scripts of the host's own
  // (never data of outside origin spliced in): data goes to the page with App::emit_to.
  Status eval(std::string script) const;
  Status reload() const;
  // Writes the visible page as a PNG image; `done` runs on the main thread.
  Status snapshot_png(std::filesystem::path file, std::function<void(Status)> done) const;

  bool alive() const;

 private:
  friend struct detail::AppImpl;
  friend class App;
  explicit Window(std::shared_ptr<detail::WindowImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::WindowImpl> impl_;
};

// ---- Menus ---------------------------------------------------------------------------------

struct MenuItem {
  std::string id;  // reported to the menu-event handler; empty with `separator`
  std::string text;
  bool enabled = true;
  bool separator = false;
};

class Menu {
 public:
  Status set_item_text(std::string_view id, std::string text) const;
  Status set_item_enabled(std::string_view id, bool enabled) const;
  // Opens the menu at the pointer.
  Status popup() const;
  // The toolkit's menu object (a GtkMenu*) for the tray icon; use on the main thread only.
  void* native_handle() const;

 private:
  friend struct detail::AppImpl;
  friend class App;
  explicit Menu(std::shared_ptr<detail::MenuImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<detail::MenuImpl> impl_;
};

// ---- Host commands -------------------------------------------------------------------------

// One call of a host command by a page. Resolve or reject it once, from any thread; an invocation
// dropped unanswered is rejected.
class Invocation {
 public:
  using Reply = std::function<void(Result<nlohmann::json>)>;
  Invocation(std::string window_label, std::string command, nlohmann::json args, Reply reply);
  Invocation(Invocation&& o) noexcept
      : window_label_(std::move(o.window_label_)),
        command_(std::move(o.command_)),
        args_(std::move(o.args_)),
        reply_(std::exchange(o.reply_, nullptr)) {}
  Invocation& operator=(Invocation&&) = delete;
  Invocation(const Invocation&) = delete;
  ~Invocation();

  const std::string& window_label() const { return window_label_; }
  const std::string& command() const { return command_; }
  const nlohmann::json& args() const { return args_; }
  nlohmann::json take_args() { return std::move(args_); }

  void resolve(nlohmann::json value = nullptr);
  void reject(std::string text);

 private:
  std::string window_label_;
  std::string command_;
  nlohmann::json args_;
  Reply reply_;
};

// The shell's text for a refused call of a command nobody handles.
inline constexpr std::string_view kUnknownCommandText = "Неизвестная команда";
inline constexpr std::string_view kCommandNotAllowedText = "Команда не разрешена";

class App;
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

// The handle to the running application. Cheap to copy; may outlive the loop (then every action
// fails and every emit is dropped).
class App : public EventSink {
 public:
  App() = default;

  template <class T>
  std::shared_ptr<T> state() const {
    return std::static_pointer_cast<T>(find_state(std::type_index(typeid(T))));
  }

  const ShellConfig& config() const;

  // Runs `fn` on the main thread, after what was posted before it. Fails when the loop is gone.
  Status run_on_main(std::function<void(const App&)> fn) const;
  bool on_main_thread() const;

  // Sends `payload_json` (JSON text) as event `event` to every window labelled `label` whose page
  // listens for it. Never waits and never fails: an undeliverable event is dropped.
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) const override;

  std::optional<Window> get_window(std::string_view label) const;
  Result<Window> create_window(WindowOptions options) const;
  Result<Menu> create_menu(std::vector<MenuItem> items) const;

  // Ends the loop; App::run returns `code`.
  void exit(int code) const;

  // Runs the event loop on this thread until exit; calls the set-up hook first. Returns the exit
  // code, 101 when the set-up hook failed.
  int run(RunEventHandler on_event = {}) const;

  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class AppBuilder;
  friend struct detail::AppImpl;
  friend struct detail::DesktopEntry;
  explicit App(std::shared_ptr<detail::AppImpl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<void> find_state(std::type_index type) const;
  std::shared_ptr<detail::AppImpl> impl_;
};

class AppBuilder {
 public:
  explicit AppBuilder(ShellConfig config);

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> value) {
    states_[std::type_index(typeid(T))] = std::move(value);
    return *this;
  }
  AppBuilder& on_command(CommandHandler handler);
  AppBuilder& setup(SetupHook hook);
  AppBuilder& on_window_event(WindowEventHandler handler);
  AppBuilder& on_menu_event(MenuEventHandler handler);

  // Opens the display and prepares the web context; fails without a display.
  Result<App> build();

 private:
  ShellConfig config_;
  std::map<std::type_index, std::shared_ptr<void>> states_;
  CommandHandler command_handler_;
  SetupHook setup_;
  WindowEventHandler window_handler_;
  MenuEventHandler menu_handler_;
};

// ---- Message window ------------------------------------------------------------------------

// A small window of its own with `text` and a close button, shown on the display of the
// environment outside any application loop, for a program that ends before it opens its own
// window; returns once the player has closed it. An error when there is no display.
Status show_message_window(const std::string& title, const std::string& text);

}  // namespace tarnell::platform
