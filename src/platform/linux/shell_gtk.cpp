// The desktop shell on GTK 3 and WebKitGTK: windows, menus, the local origin served from a custom
// URI scheme, and the bridge between the page and the host. Part of the toolkit half,
// libtarnell-desktop.so, whose objects the program's handles call (platform/shell_toolkit.hpp).
//
// Bridge safety: the page interface script is added only to the top frame of the local origin and
// carries a per-run key; a call is taken only when it carries that key and the view's top frame is
// on the local origin, so a frame of another origin (which sees the web view's message channel
// too) cannot reach the host. Events reach the page as arguments of a fixed function, never as
// script text.

#include "platform/linux/shell_gtk.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "support/random.hpp"

namespace tarnell::platform::linux_shell {

namespace {

// Declared ahead of its definition because ShellApp::refuse_pending_replies, defined inline below,
// already calls send_reply with pointers to it.
struct ReplyBox;
void send_reply(ReplyBox* box, const Result<nlohmann::json>& result);

struct ShellApp;

// The host's record of one window. Its methods may be called from any thread: questions go through
// ask and actions through act, and both run on the main thread. ShellApp::windows owns it while
// the GTK window exists. GTK and WebKit handlers get a raw pointer and turn it into an owning one
// with ShellApp::find. A handle kept after on_destroy still points at a valid object, but one
// whose widget pointers are null.
struct ShellWindow final : ToolkitWindow, std::enable_shared_from_this<ShellWindow> {
  // Weak, because the app owns its windows through shared pointers and a strong pointer back would
  // keep both alive for good.
  std::weak_ptr<ShellApp> app;
  std::string window_label;
  // Reset to null by on_destroy. Closures queued before that may run after it, so ask and act test
  // this pointer again on the main thread.
  GtkWidget* window = nullptr;  // main thread only
  WebKitWebView* view = nullptr;
  // This is the window's own reference, taken at creation and dropped in on_destroy.
  WebKitUserContentManager* content = nullptr;
  // Gets the first chance to answer a request on the app's scheme; when it returns false the page
  // file is served instead.
  ResourceHook hook;
  // Consulted only for navigations inside the local origin. When it is empty, all of those are
  // allowed.
  NavigationFilter filter;
  std::string page_uri;  // the top frame's last document of the local origin; main thread only
  // Maps an event name to the ids of its listeners. A name whose last id goes is removed as well,
  // so emit_to can take the mere presence of the name as "someone listens".
  std::map<std::string, std::set<std::int64_t>, std::less<>> subscriptions;  // main thread only
  // Not reset when a new document loads, so an id handed to an earlier page cannot match a later
  // listener: after ids 1 and 2 and a reload, the next one is 3.
  std::int64_t next_subscription = 1;
  Size last_size;
  Position last_position;
  // False until the first configure-event, which therefore reports both a size and a position even
  // if they equal the default values above.
  bool have_geometry = false;
  // Atomic because alive, ask and act read it from any thread, while on_destroy sets it on the
  // main thread.
  std::atomic<bool> destroyed{false};

  // A question, answered on the main thread; `fallback` when the window or the loop is gone.
  template <class T>
  T ask(std::function<T(ShellWindow&)> fn, T fallback);
  // An action, posted to the main thread; fails when the window or the loop is gone.
  Status act(std::function<void(ShellWindow&)> fn);

  const std::string& label() const override { return window_label; }
  bool alive() const override { return !destroyed; }
  bool is_visible() override;
  bool is_minimized() override;
  bool is_maximized() override;
  bool is_focused() override;
  double scale_factor() override;
  Size inner_size() override;
  Position outer_position() override;
  std::optional<Rect> monitor_work_area() override;
  Theme theme() override;
  Status show() override;
  Status hide() override;
  Status minimize() override;
  Status unminimize() override;
  Status maximize() override;
  Status unmaximize() override;
  Status focus() override;
  Status request_attention() override;
  Status begin_move_drag() override;
  Status choose_folder(std::string title, std::optional<std::filesystem::path> start,
                       std::function<void(std::optional<std::filesystem::path>)> done) override;
  Status close() override;
  Status destroy() override;
  Status set_size(Size size) override;
  Status set_min_size(Size size) override;
  Status set_position(Position p) override;
  Status center() override;
  Status set_title(std::string title) override;
  Status eval(std::string script) override;
  Status reload() override;
  Status snapshot_png(std::filesystem::path file, std::function<void(Status)> done) override;
};

// A menu whose widgets belong to the main thread. ShellApp::menus keeps it alive until run tears
// the menus down and clears the pointer, which is why act checks the pointer before it uses the
// menu.
struct ShellMenu final : ToolkitMenu, std::enable_shared_from_this<ShellMenu> {
  // Menus live until the loop ends; a menu dropped off the main thread is left to the process.
  std::weak_ptr<ShellApp> app;
  GtkWidget* menu = nullptr;
  // Borrowed pointers; the menu widget holds the items. Separators are not entered, and of two
  // items with the same id the later one is found here.
  std::map<std::string, GtkWidget*, std::less<>> items;

  // Runs at once on the main thread, else posted there; fails when the loop is gone.
  Status act(std::function<void(ShellMenu&)> fn);

  Status set_item_text(std::string_view id, std::string text) override;
  Status set_item_enabled(std::string_view id, bool enabled) override;
  Status popup() override;
};

// Holds what the windows, the menus and the WebKit callbacks share. build_app fills it, and run
// drives the main loop and then takes everything down. Work from other threads enters through
// post, either directly or by way of ask. The window list and the set of open replies have a mutex
// each; the remaining state that changes while the loop runs is used on the main thread, apart
// from the atomic flag.
struct ShellApp final : ToolkitApp, std::enable_shared_from_this<ShellApp> {
  ShellConfig shell_config;
  std::map<std::type_index, std::shared_ptr<void>> states;
  CommandHandler command_handler;
  SetupHook setup;
  WindowEventHandler window_handler;
  MenuEventHandler menu_handler;
  RunEventHandler run_handler;

  std::string key;
  std::string interface_script;
  // Set by build_app and again by run, so windows made before run already see the right thread if
  // both are called from the same one.
  std::thread::id main_thread;
  WebKitWebContext* context = nullptr;
  GList* icons = nullptr;  // of GdkPixbuf, one per size
  // Null before run and again once it has finished; request_exit checks for that.
  GMainLoop* loop = nullptr;
  // Set after the loop has stopped and the windows are gone. From then on post refuses work, and
  // threads waiting in ask give up.
  std::atomic<bool> ended{false};
  // Has a value once an exit is accepted or setup has failed. on_destroy reads it so that closing
  // the remaining windows during teardown does not ask for an exit again.
  std::optional<int> exit_code;

  // Guards the window list, which get_window reads from any thread. Handlers are called with the
  // lock released, since they may call back into methods that take it and a std::mutex cannot be
  // locked twice by one thread.
  std::mutex windows_mu;
  std::vector<std::shared_ptr<ShellWindow>> windows;
  std::vector<std::shared_ptr<ShellMenu>> menus;  // main thread only

  // Calls of the page not yet answered; main thread only except for the lock-guarded set.
  std::mutex replies_mu;
  std::set<ReplyBox*> pending_replies;

  // Being in the set is the right to answer. Whoever removes the box sends the reply and frees it,
  // and a second answer to the same call finds nothing and does nothing.
  bool take_reply(ReplyBox* box) {
    std::lock_guard lock(replies_mu);
    return pending_replies.erase(box) > 0;
  }
  // Answers every call still open when the loop ends, so nothing is left behind.
  void refuse_pending_replies() {
    // The whole set is swapped out under the lock and answered after it is released. An answer
    // that comes late then fails in take_reply instead of touching a freed box.
    std::set<ReplyBox*> left;
    {
      std::lock_guard lock(replies_mu);
      left.swap(pending_replies);
    }
    for (ReplyBox* b : left) send_reply(b, std::unexpected(Error(std::string(kAppClosedText))));
  }

  App handle() { return App(shared_from_this()); }

  // The replies are refused first, because each one holds WebKit objects that must be answered and
  // released. The icon list owns one reference per image; an empty list is a null pointer, which
  // GLib accepts.
  ~ShellApp() override {
    refuse_pending_replies();
    g_list_free_full(icons, g_object_unref);
    if (context) g_object_unref(context);
  }

  // Queues a closure for the default main context, from any thread. The closure lives on the heap
  // and is freed by the source's destroy callback, so it is released even if the source is removed
  // without having run. The priority is that of ordinary events, higher than GLib's usual idle
  // priority, so redraws do not hold posted work back.
  Status post(std::function<void()> fn) {
    if (ended) return fail(std::string(kAppClosedText));
    auto* box = new std::function<void()>(std::move(fn));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::function<void()>*>(p))();
          return G_SOURCE_REMOVE;
        },
        box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    return {};
  }

  bool on_main() const { return std::this_thread::get_id() == main_thread; }

  // Answers a question on the main thread; waits for it when asked from another thread. (The
  // program's handle has refused the wait already when the asking thread holds the state lock.)
  template <class T>
  T ask(std::function<T()> fn, T fallback) {
    // On the main thread the function must run directly: waiting here for posted work would block
    // the very loop that has to run it.
    if (on_main()) return fn();
    // Shared between the asker and the closure, because the asker may leave with the fallback
    // while the closure is still queued, and that closure must still have a valid promise to set.
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    if (!post([promise, fn] { promise->set_value(fn()); })) return fallback;
    // The wait wakes every 50 ms to look at the ended flag, since a closure that was queued as the
    // loop stopped might not run and would leave the caller waiting for ever.
    while (future.wait_for(std::chrono::milliseconds(50)) == std::future_status::timeout)
      if (ended) return fallback;
    return future.get();
  }

  void window_event(const std::shared_ptr<ShellWindow>& w, const WindowEvent& e) {
    if (window_handler) window_handler(handle(), Window(w), e);
  }

  // Returns true when the exit was refused.
  bool request_exit(std::optional<int> code) {
    // Only an exit without a code, as when the last window closes, can be refused, because only
    // then does the event carry a pointer to this flag. For exit(3) the handler is told 3, but the
    // code is stored and the loop stops regardless; with no code and no refusal the result is 0.
    bool prevented = false;
    if (run_handler) {
      RunEvent e{RunEvent::Kind::ExitRequested, code};
      if (!code) e.prevented_ = &prevented;
      run_handler(handle(), e);
    }
    if (prevented) return true;
    exit_code = code.value_or(0);
    if (loop) g_main_loop_quit(loop);
    return false;
  }

  // Compares addresses without following the raw pointer. The shared pointer it returns keeps the
  // window alive while a callback runs, even if a handler destroys the window meanwhile.
  std::shared_ptr<ShellWindow> find(ShellWindow* raw) {
    std::lock_guard lock(windows_mu);
    for (auto& w : windows)
      if (w.get() == raw) return w;
    return nullptr;
  }

  // The caller must cast the result back to the type it asked for; null means no state of that
  // type was registered.
  std::shared_ptr<void> find_state(std::type_index type) const override {
    auto it = states.find(type);
    return it == states.end() ? nullptr : it->second;
  }
  const ShellConfig& config() const override { return shell_config; }
  bool on_main_thread() const override { return on_main(); }
  Status run_on_main(std::function<void(const App&)> fn) override;
  void emit_to(std::string_view label, std::string_view event, std::string payload_json) override;
  std::optional<Window> get_window(std::string_view label) override;
  Result<Window> create_window(WindowOptions options) override;
  Result<Menu> create_menu(std::vector<MenuItem> items) override;
  void exit(int code) override;
  int run(RunEventHandler on_event) override;
};

// Memory limits the web view's helper processes watch (their own dirty memory, in MB). Above a
// third of the limit a process drops caches it can rebuild, above half also decoded images and
// code; it is never killed for it. The page at idle needs about a third of the web limit.
constexpr unsigned kWebMemoryLimitMb = 160;
constexpr unsigned kNetworkMemoryLimitMb = 64;
constexpr unsigned kMemoryPollSeconds = 10;

// The caller frees the result with webkit_memory_pressure_settings_free. With the web limit of 160
// MB, the first threshold lies at 0.33 × 160 = 52.8 MB and the second at 80 MB; with the network
// limit of 64 MB they lie at about 21 MB and 32 MB.
WebKitMemoryPressureSettings* memory_pressure_settings(unsigned limit_mb) {
  WebKitMemoryPressureSettings* s = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(s, limit_mb);
  webkit_memory_pressure_settings_set_conservative_threshold(s, 0.33);
  webkit_memory_pressure_settings_set_strict_threshold(s, 0.5);
  webkit_memory_pressure_settings_set_kill_threshold(s, 0);
  webkit_memory_pressure_settings_set_poll_interval(s, kMemoryPollSeconds);
  return s;
}

// Shared by build_app and show_message_window, so GTK is initialized once whichever comes first,
// and the other sees the same outcome in gtk_ok.
std::once_flag gtk_once;
bool gtk_ok = false;

// The prefix is compared with its closing slash, and the bare origin separately. Without the
// slash, a host whose name merely begins like the app's would count as local.
bool on_local_origin(std::string_view uri) {
  return uri.starts_with(std::string(kAppOrigin) + "/") || uri == kAppOrigin;
}

// The documents a frame of the page may show without a load: about:blank and about:srcdoc.
bool is_empty_document(std::string_view uri) { return uri == "about:blank" || uri == "about:srcdoc"; }

// GTK has no single answer here, so either the prefer-dark setting or a theme name containing
// "dark" or "Dark" is enough: "Adwaita-dark" gives Dark even with the setting off. Without a
// settings object, as when there is no default screen, the answer is Light.
Theme current_theme() {
  GtkSettings* s = gtk_settings_get_default();
  if (!s) return Theme::Light;
  gboolean dark = FALSE;
  gchar* name = nullptr;
  g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
  bool is_dark = dark || (name && g_strrstr(name, "dark")) || (name && g_strrstr(name, "Dark"));
  g_free(name);
  return is_dark ? Theme::Dark : Theme::Light;
}

void finish_request(WebKitURISchemeRequest* request, const Resource& r) {
  // Copies the body, because WebKit may read the stream after this function has returned and the
  // resource is gone.
  GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // Not freed here: webkit_uri_scheme_response_set_http_headers takes ownership of it.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (auto& [name, value] : r.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  // Comes after the loop and replaces rather than appends, so a Cache-Control value supplied by a
  // hook does not survive next to this one.
  soup_message_headers_replace(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers each request on the app's scheme: first the hook of the window that asked, then the page
// files. The response is always finished before returning, as WebKit would otherwise keep the load
// waiting.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  std::string uri = webkit_uri_scheme_request_get_uri(request);
  const char* path_c = webkit_uri_scheme_request_get_path(request);
  // A missing or empty path stands for the root, so the bare origin and the origin with a slash
  // get the same document.
  std::string path = path_c && *path_c ? path_c : "/";
  // The handler is registered for the scheme as a whole, so URIs of that scheme with another host
  // arrive here too and get a 404.
  if (!on_local_origin(uri)) {
    finish_request(request, Resource{404, "text/plain; charset=utf-8", {}, "Not found"});
    return;
  }
  std::shared_ptr<ShellWindow> window;
  // The view can be null for a request that belongs to no page. The window then stays null, no
  // hook is asked, and the page files answer. find also covers a window that has already left the
  // list.
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request))
    window = app->find(static_cast<ShellWindow*>(g_object_get_data(G_OBJECT(view), "tarnell-window")));
  Resource r;
  // When the hook declines, the assignment replaces the whole resource, so nothing it may have
  // written into it reaches the page.
  if (!(window && window->hook && window->hook(ResourceRequest{uri, path}, r)))
    r = serve_page_file(app->shell_config, path);
  // Every HTML document runs under the policy, whoever answered it.
  if (r.content_type.starts_with("text/html")) {
    bool has = false;
    // Header names are case-insensitive in HTTP, so "content-security-policy" from a hook counts
    // as present. A policy set by the hook is kept and the configured one is not added to it.
    for (auto& [n, v] : r.headers) has = has || g_ascii_strcasecmp(n.c_str(), "Content-Security-Policy") == 0;
    if (!has) r.headers.emplace_back("Content-Security-Policy", app->shell_config.content_security_policy);
  }
  finish_request(request, r);
}

// One unanswered call of the page. It owns a reference to the reply and to the script context,
// both needed after the message callback has returned.
struct ReplyBox {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

// Consumes the box: it answers, drops both references and deletes it. It must run on the main
// thread and once per box, which take_reply ensures for calls handed to the command handler.
void send_reply(ReplyBox* box, const Result<nlohmann::json>& result) {
  if (result) {
    // With the replace handler, invalid UTF-8 in a string becomes a replacement character. The
    // default handler would throw, and the page would be left without an answer.
    std::string text = result->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    JSCValue* value = jsc_value_new_from_json(box->context, text.c_str());
    // The page still gets an answer, null, if the text cannot be turned into a script value.
    if (!value) value = jsc_value_new_null(box->context);
    webkit_script_message_reply_return_value(box->reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(box->reply, result.error().message.c_str());
  }
  webkit_script_message_reply_unref(box->reply);
  g_object_unref(box->context);
  delete box;
}

// Serves the two subscription commands without the program's handler. Listen answers with the new
// id; the other command removes that id and answers null, also when the name or the id is unknown,
// so a repeated unlisten is harmless.
void handle_event_command(ShellWindow& w, const std::string& cmd, const nlohmann::json& args, ReplyBox* box) {
  // The key is tested before it is read because operator[] on a const JSON object requires the key
  // to exist.
  const nlohmann::json* ev = args.is_object() && args.contains("event") ? &args["event"] : nullptr;
  if (!ev || !ev->is_string()) return send_reply(box, std::unexpected(Error("Недопустимый вызов")));
  std::string name = ev->get<std::string>();
  if (cmd == kListenCommand) {
    std::int64_t id = w.next_subscription++;
    w.subscriptions[name].insert(id);
    return send_reply(box, nlohmann::json(id));
  }
  auto it = w.subscriptions.find(name);
  if (it != w.subscriptions.end()) {
    if (args.contains("id") && args["id"].is_number_integer()) it->second.erase(args["id"].get<std::int64_t>());
    // Dropping the empty set keeps the rule that a name in the map has at least one listener.
    if (it->second.empty()) w.subscriptions.erase(it);
  }
  send_reply(box, nlohmann::json(nullptr));
}

// Entry point for calls from the page. It checks the sender, serves subscriptions itself, refuses
// other plugin commands and passes the rest to the program's handler. FALSE is returned only
// before a reply box exists; from then on each path answers the box or registers it as pending,
// and returns TRUE.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  auto app = raw->app.lock();
  if (!app) return FALSE;
  auto window = app->find(raw);
  if (!window || !window->view) return FALSE;

  auto* box =
      new ReplyBox{webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
  const char* view_uri = webkit_web_view_get_uri(window->view);
  char* text = jsc_value_to_json(value, 0);
  // Parsing is told not to throw: malformed text gives a discarded value, which is not an object
  // and so is refused below like a wrong key.
  nlohmann::json msg = text ? nlohmann::json::parse(text, nullptr, false) : nlohmann::json();
  g_free(text);

  // Only the shell's own script in the top frame of the local origin knows the key.
  bool from_us = msg.is_object() && msg.contains("key") && msg["key"].is_string() &&
                 msg["key"].get<std::string>() == app->key && view_uri && on_local_origin(view_uri);
  // A missing command is refused with the same text as a wrong key, so the sender does not learn
  // which check failed.
  if (!from_us || !msg.contains("cmd") || !msg["cmd"].is_string()) {
    send_reply(box, std::unexpected(Error(std::string(kCommandNotAllowedText))));
    return TRUE;
  }
  std::string cmd = msg["cmd"].get<std::string>();
  nlohmann::json args = msg.contains("args") ? msg["args"] : nlohmann::json::object();

  if (cmd == kListenCommand || cmd == kUnlistenCommand) {
    bool allowed = false;
    // Permission is given per command and window label, so a window may be allowed to listen while
    // another is not.
    for (auto& p : app->shell_config.permissions)
      allowed = allowed || (p.command == cmd && p.window == window->window_label);
    if (!allowed) {
      send_reply(box, std::unexpected(Error(std::string(kCommandNotAllowedText))));
      return TRUE;
    }
    handle_event_command(*window, cmd, args, box);
    return TRUE;
  }
  // Comes after the branch for listen and unlisten, so those two are decided by the permission
  // list even if their names carry this prefix. Anything else with the prefix stops here and does
  // not reach the program's handler.
  if (cmd.starts_with("plugin:")) {
    send_reply(box, std::unexpected(Error(std::string(kCommandNotAllowedText))));
    return TRUE;
  }

  // Weak, so an answer that the program holds on to for long does not keep the whole app alive.
  std::weak_ptr<ShellApp> weak_app = app;
  {
    std::lock_guard lock(app->replies_mu);
    // The box must be in the set before the handler gets the call. A handler that answers at once
    // would otherwise find no entry in take_reply, and its answer would be lost.
    app->pending_replies.insert(box);
  }
  // The answer may come from any thread; it is sent on the main thread. A call still open when
  // the loop ends is refused there (refuse_pending_replies).
  Invocation inv(window->window_label, cmd, std::move(args), [weak_app, box](Result<nlohmann::json> result) {
    auto a = weak_app.lock();
    // With the app gone there is nothing left to do: its destructor has already answered and freed
    // the open boxes.
    if (!a) return;
    if (a->on_main()) {
      if (a->take_reply(box)) send_reply(box, result);
      return;
    }
    (void)a->post([weak_app, box, result = std::move(result)] {
      // The right to answer is checked here, on the main thread, and not when posting, because the
      // call may have been refused or answered while this closure was queued.
      if (auto a2 = weak_app.lock(); a2 && a2->take_reply(box)) send_reply(box, result);
    });
  });
  bool handled = app->command_handler && app->command_handler(app->handle(), inv);
  // Goes through the same closure as any other answer, so the box is taken from the set and freed
  // in the usual way.
  if (!handled) inv.reject(std::string(kUnknownCommandText));
  return TRUE;
}

// Returning TRUE means the decision was made here; FALSE leaves it to WebKit's default. Requests
// for a new window are dropped, navigations are checked against the local origin and the window's
// filter, and decisions of other kinds, such as those about a response, are left to the default.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  std::string uri = req ? webkit_uri_request_get_uri(req) : "";
  // The empty documents are let through for subframes. This toolkit does not say at this point
  // which frame navigates, so a top frame that commits one is taken back (on_load_changed).
  bool ok = on_local_origin(uri) || is_empty_document(uri);
  // The filter sees only local URIs; the empty documents skip it.
  if (ok && raw->filter && on_local_origin(uri)) ok = raw->filter(uri);
  if (!ok) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// Acts on the commit, the moment the view's URI names the new document and the old document's
// listeners are gone.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  auto* raw = static_cast<ShellWindow*>(data);
  // A new document starts without subscriptions.
  raw->subscriptions.clear();
  // Only the top frame's loads are reported here. Its document is always one of the local
  // origin: an empty document that got through (allowed for subframes) is left at once for the
  // page it replaced, which starts afresh.
  const gchar* uri = webkit_web_view_get_uri(view);
  if (uri && on_local_origin(uri)) {
    // Follows each move within the local origin, so a return leads to the latest local page and
    // not to the first one.
    raw->page_uri = uri;
  } else if (!raw->page_uri.empty()) {
    webkit_web_view_load_uri(view, raw->page_uri.c_str());
  }
}

// The handler has to decide before it returns, because the flag it may set is a local variable
// here. A window or app that is no longer known does not hold up the close.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  auto app = raw->app.lock();
  if (!app) return FALSE;
  auto w = app->find(raw);
  if (!w) return FALSE;
  bool prevented = false;
  WindowEvent e{WindowEventKind::CloseRequested};
  e.prevented_ = &prevented;
  app->window_event(w, e);
  return prevented ? TRUE : FALSE;  // FALSE: GTK destroys the window
}

// Runs whenever the GTK window goes away, whether through a close, destroy() or the teardown in
// run. The window leaves the list first, so find and get_window no longer return it, and the local
// shared pointer keeps the object alive until the handler has been told.
void on_destroy(GtkWidget*, gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  auto app = raw->app.lock();
  if (!app) return;
  std::shared_ptr<ShellWindow> w;
  bool none_left = false;
  {
    std::lock_guard lock(app->windows_mu);
    for (auto it = app->windows.begin(); it != app->windows.end(); ++it)
      if (it->get() == raw) {
        w = *it;
        app->windows.erase(it);
        break;
      }
    none_left = app->windows.empty();
  }
  if (!w) return;
  // Flag and pointers are cleared before the Destroyed event, so a handler that calls the window
  // gets a fallback or a failure and does not reach a dead widget.
  w->destroyed = true;
  w->window = nullptr;
  w->view = nullptr;
  if (w->content) {
    g_object_unref(w->content);
    w->content = nullptr;
  }
  app->window_event(w, WindowEvent{WindowEventKind::Destroyed});
  // The last window asks for an exit that the handler may refuse. Nothing is asked when an exit
  // code is already set, as during the teardown after the loop.
  if (none_left && !app->ended && !app->exit_code) app->request_exit(std::nullopt);
}

// GTK sends one event for moves and resizes alike, so the last values are compared to tell them
// apart. A window of 800 × 600 that goes from (10, 10) to (20, 10) reports Moved only, and an
// event with no change reports nothing. FALSE lets GTK do its own handling.
gboolean on_configure(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  auto app = raw->app.lock();
  auto w = app ? app->find(raw) : nullptr;
  if (!w) return FALSE;
  Size s;
  Position p;
  gtk_window_get_size(GTK_WINDOW(widget), &s.width, &s.height);
  gtk_window_get_position(GTK_WINDOW(widget), &p.x, &p.y);
  bool first = !w->have_geometry;
  w->have_geometry = true;
  // The stored value is updated before the handler runs, so a configure-event that the handler
  // causes is compared with the new size.
  if (first || !(s == w->last_size)) {
    w->last_size = s;
    WindowEvent e{WindowEventKind::Resized};
    e.size = s;
    app->window_event(w, e);
  }
  if (first || p.x != w->last_position.x || p.y != w->last_position.y) {
    w->last_position = p;
    WindowEvent e{WindowEventKind::Moved};
    e.position = p;
    app->window_event(w, e);
  }
  return FALSE;
}

// Connected to both focus-in and focus-out; the event's own field tells which of the two it was.
gboolean on_focus(GtkWidget*, GdkEvent* event, gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  auto app = raw->app.lock();
  auto w = app ? app->find(raw) : nullptr;
  if (!w) return FALSE;
  WindowEvent e{WindowEventKind::Focused};
  e.focused = event->type == GDK_FOCUS_CHANGE && event->focus_change.in;
  app->window_event(w, e);
  return FALSE;
}

void on_scale(GObject* obj, GParamSpec*, gpointer data) {
  auto* raw = static_cast<ShellWindow*>(data);
  auto app = raw->app.lock();
  auto w = app ? app->find(raw) : nullptr;
  if (!w) return;
  WindowEvent e{WindowEventKind::ScaleFactorChanged};
  e.scale = gtk_widget_get_scale_factor(GTK_WIDGET(obj));
  app->window_event(w, e);
}

// Connected to two GTK settings, so one theme change can arrive twice. The list is copied because
// a handler may open or destroy windows while it is walked.
void on_theme(GObject*, GParamSpec*, gpointer data) {
  auto* app = static_cast<ShellApp*>(data);
  std::vector<std::shared_ptr<ShellWindow>> all;
  {
    std::lock_guard lock(app->windows_mu);
    all = app->windows;
  }
  WindowEvent e{WindowEventKind::ThemeChanged};
  e.theme = current_theme();
  for (auto& w : all) app->window_event(w, e);
}

using MenuItemBox = std::pair<ShellApp*, std::string>;
// The data is a small box with the app and the item's id. The raw app pointer holds because run
// destroys the menus, and with them these connections, while it still owns a reference to the app.
void on_menu_item(GtkMenuItem*, gpointer data) {
  auto* box = static_cast<MenuItemBox*>(data);
  if (box->first->menu_handler) box->first->menu_handler(box->first->handle(), box->second);
}

GdkPixbuf* decode_png(const std::string& png) {
  if (png.empty()) return nullptr;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (!loader) return nullptr;
  GdkPixbuf* out = nullptr;
  // Closing is part of the check: the loader reports a truncated image only when told that no more
  // data will come.
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    // The loader owns the image it returns, so a reference is taken before the loader is released
    // below.
    if (out) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;  // an image that does not decode is left out of the window icon
}

// ---- Application ---------------------------------------------------------------------------

Status ShellApp::run_on_main(std::function<void(const App&)> fn) {
  // The closure is posted even when the caller is on the main thread, so the function runs after
  // the caller has returned to the loop. The weak pointer means queued work does not keep the app
  // alive.
  std::weak_ptr<ShellApp> weak = shared_from_this();
  return post([weak, fn = std::move(fn)] {
    if (auto a = weak.lock()) fn(a->handle());
  });
}

// Sends an event to the page of the window with this label. It goes out only if the page is
// listening when the closure runs; otherwise it is dropped and not kept for later.
void ShellApp::emit_to(std::string_view label, std::string_view event, std::string payload_json) {
  // The payload travels as a GVariant string, which must be valid UTF-8. The check with an
  // explicit length also rejects embedded zero bytes, so c_str() below passes on the whole text.
  if (!g_utf8_validate(payload_json.data(), static_cast<gssize>(payload_json.size()), nullptr)) return;
  std::weak_ptr<ShellApp> weak = shared_from_this();
  (void)post([weak, label = std::string(label), event = std::string(event), payload = std::move(payload_json)] {
    auto a = weak.lock();
    if (!a) return;
    std::vector<std::shared_ptr<ShellWindow>> all;
    {
      std::lock_guard lock(a->windows_mu);
      all = a->windows;
    }
    for (auto& w : all) {
      if (w->window_label != label || !w->view || !w->subscriptions.contains(event)) continue;
      // The dictionary becomes the named arguments e and p of the function body. The payload stays
      // data and is not pasted into the script.
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&b, "{sv}", "e", g_variant_new_string(event.c_str()));
      g_variant_builder_add(&b, "{sv}", "p", g_variant_new_string(payload.c_str()));
      webkit_web_view_call_async_javascript_function(w->view, "window.__tarnellShellDeliver(e, p);", -1,
                                                     g_variant_builder_end(&b), nullptr, nullptr, nullptr, nullptr,
                                                     nullptr);
    }
  });
}

// May be called from any thread, hence the lock; it does not go through the main loop and so does
// not wait for it.
std::optional<Window> ShellApp::get_window(std::string_view label) {
  std::lock_guard lock(windows_mu);
  for (auto& w : windows)
    if (w->window_label == label && !w->destroyed) return Window(w);
  return std::nullopt;
}

// Builds the whole window on the main thread and waits for it when called from another one. The
// order inside matters: the page script is added and the window is listed before the first load
// begins, and the visible state is set last.
Result<Window> ShellApp::create_window(WindowOptions o) {
  auto impl = shared_from_this();
  return ask<Result<Window>>(
      [impl, o = std::move(o)]() -> Result<Window> {
        if (o.label.empty()) return fail("Недопустимая метка окна");
        {
          // Labels are unique among open windows only; a label is free again once on_destroy has
          // removed its window. The check and the later insertion both happen on the main thread,
          // so no second creation can come between them.
          std::lock_guard lock(impl->windows_mu);
          for (auto& w : impl->windows)
            if (w->window_label == o.label) return fail("Окно с такой меткой уже есть");
        }
        auto w = std::make_shared<ShellWindow>();
        w->app = impl;
        w->window_label = o.label;
        w->hook = o.resource_hook;
        w->filter = o.navigation_filter;

        w->content = webkit_user_content_manager_new();
        // WebKit applies the script only to URIs that match this list, so a document from
        // elsewhere in the top frame would not receive the key.
        const char* allow[] = {"tarnell://app/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(impl->interface_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(w->content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->content, "tarnellShell", nullptr);
        g_signal_connect(w->content, "script-message-with-reply-received::tarnellShell", G_CALLBACK(on_script_message),
                         w.get());

        // The context and the content manager can only be given when the view is constructed,
        // which is why it is made with g_object_new and not changed afterwards.
        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl->context,
                                               "user-content-manager", w->content, nullptr));
        // The way back from a view to its window, used by on_scheme_request to find the right
        // resource hook.
        g_object_set_data(G_OBJECT(w->view), "tarnell-window", w.get());
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_enable_developer_extras(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        // Compositing on the software GL most desktops without a GPU driver fall back to keeps
        // about 150 MB of layer buffers in the web process for a page that draws the same
        // without it; the page uses no effect that only the compositor can draw.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        if (g_getenv("TARNELL_SHELL_CONSOLE"))
          webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());

        GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->window = win;
        gtk_window_set_title(GTK_WINDOW(win), o.title.c_str());
        gtk_window_set_default_size(GTK_WINDOW(win), o.size.width, o.size.height);
        // A minimum of 0 × 0 means no limit, and the hint is then not set at all.
        if (o.min_size.width > 0 || o.min_size.height > 0) {
          GdkGeometry g{};
          g.min_width = o.min_size.width;
          g.min_height = o.min_size.height;
          gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
        }
        gtk_window_set_decorated(GTK_WINDOW(win), o.decorations);
        gtk_window_set_resizable(GTK_WINDOW(win), o.resizable);
        if (o.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
        if (impl->icons) gtk_window_set_icon_list(GTK_WINDOW(win), impl->icons);
        gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
        g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), w.get());
        g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), w.get());
        g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus), w.get());
        g_signal_connect(win, "focus-out-event", G_CALLBACK(on_focus), w.get());
        g_signal_connect(win, "notify::scale-factor", G_CALLBACK(on_scale), w.get());
        {
          // Has to happen before the load below: the scheme handler and the message handler look
          // the window up in this list, and the first document would otherwise miss its resource
          // hook.
          std::lock_guard lock(impl->windows_mu);
          impl->windows.push_back(w);
        }
        // Makes the path absolute: "index.html" becomes "/index.html", an empty path becomes "/",
        // and "/a" stays as it is.
        std::string path = o.path.empty() || o.path[0] != '/' ? "/" + o.path : o.path;
        // Set before the first commit, so on_load_changed has a page to return to from the start.
        w->page_uri = std::string(kAppOrigin) + path;
        webkit_web_view_load_uri(w->view, w->page_uri.c_str());
        gtk_widget_show(GTK_WIDGET(w->view));
        // Asked for before the window is shown, so it can appear maximized at once and need not
        // first be drawn at its default size.
        if (o.maximized) gtk_window_maximize(GTK_WINDOW(win));
        if (o.visible) gtk_widget_show(win);
        return Window(w);
      },
      fail(std::string(kAppClosedText)));
}

Result<Menu> ShellApp::create_menu(std::vector<MenuItem> items) {
  auto impl = shared_from_this();
  return ask<Result<Menu>>(
      [impl, items = std::move(items)]() -> Result<Menu> {
        auto m = std::make_shared<ShellMenu>();
        m->app = impl;
        m->menu = gtk_menu_new();
        // A menu is not placed in a container that would own it, so the floating reference is
        // turned into one of our own. run gives it back after destroying the widget.
        g_object_ref_sink(m->menu);
        for (auto& item : items) {
          GtkWidget* w =
              item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
          gtk_widget_set_sensitive(w, item.enabled);
          if (!item.separator) {
            m->items[item.id] = w;
            // The box is handed to the signal connection, whose destroy callback frees it when the
            // item goes away.
            g_signal_connect_data(
                w, "activate", G_CALLBACK(on_menu_item), new MenuItemBox(impl.get(), item.id),
                [](gpointer data, GClosure*) { delete static_cast<MenuItemBox*>(data); }, GConnectFlags(0));
          }
          gtk_menu_shell_append(GTK_MENU_SHELL(m->menu), w);
          gtk_widget_show(w);
        }
        // The app's list keeps the menu alive until run ends, even if the program drops its handle
        // earlier.
        impl->menus.push_back(m);
        return Menu(m);
      },
      fail(std::string(kAppClosedText)));
}

// Only posts the request, so it returns before the loop stops and can be called from any thread.
void ShellApp::exit(int code) {
  std::weak_ptr<ShellApp> weak = shared_from_this();
  (void)post([weak, code] {
    if (auto a = weak.lock()) a->request_exit(code);
  });
}

// Connects the theme signals, calls setup, runs the loop and then tears down in a fixed order. It
// blocks until the exit and returns its code.
int ShellApp::run(RunEventHandler on_event) {
  auto impl = shared_from_this();
  impl->main_thread = std::this_thread::get_id();
  impl->run_handler = std::move(on_event);
  impl->loop = g_main_loop_new(nullptr, FALSE);
  GtkSettings* settings = gtk_settings_get_default();
  gulong theme1 = 0, theme2 = 0;
  if (settings) {
    theme1 = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), impl.get());
    theme2 = g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme), impl.get());
  }
  if (impl->setup) {
    // A failed setup prints its message and sets the code to 101. The loop is skipped, but the
    // teardown below still runs for whatever setup had already created.
    if (auto st = impl->setup(impl->handle()); !st) {
      std::fprintf(stderr, "%s\n", st.error().message.c_str());
      impl->exit_code = 101;
    }
  }
  // The test matters: g_main_loop_run would start even if a quit had been requested before it.
  if (!impl->exit_code) g_main_loop_run(impl->loop);

  // Close what is left, tell the handler, and run what was already posted.
  std::vector<std::shared_ptr<ShellWindow>> left;
  {
    // A copy, because each destroy below calls on_destroy, which erases from the list. A handler
    // may also destroy another window on the way, hence the null check in the loop.
    std::lock_guard lock(impl->windows_mu);
    left = impl->windows;
  }
  for (auto& w : left)
    if (w->window) gtk_widget_destroy(w->window);
  if (impl->run_handler) impl->run_handler(impl->handle(), RunEvent{RunEvent::Kind::Exit, impl->exit_code});
  // Set before the queue is drained, so closures that run now cannot post new ones through post.
  impl->ended = true;
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
  // After the drain, so answers that were already queued still reach their calls, and only those
  // left without one are refused.
  impl->refuse_pending_replies();
  for (auto& m : impl->menus)
    if (m->menu) {
      gtk_widget_destroy(m->menu);
      g_object_unref(m->menu);
      m->menu = nullptr;
    }
  impl->menus.clear();
  if (settings) {
    // The handlers hold a raw pointer to the app, while the settings object belongs to GTK and
    // outlives it.
    g_signal_handler_disconnect(settings, theme1);
    g_signal_handler_disconnect(settings, theme2);
  }
  g_main_loop_unref(impl->loop);
  impl->loop = nullptr;
  return impl->exit_code.value_or(0);
}

// ---- Window --------------------------------------------------------------------------------

template <class T>
T ShellWindow::ask(std::function<T(ShellWindow&)> fn, T fallback) {
  // The window is checked twice: here, to avoid a needless wait, and again in the closure, since
  // it may be destroyed while the question is queued. Both cases give the fallback.
  auto a = app.lock();
  if (!a || destroyed) return fallback;
  auto self = shared_from_this();
  return a->ask<T>([self, fn, fallback]() -> T { return self->window ? fn(*self) : fallback; }, fallback);
}

Status ShellWindow::act(std::function<void(ShellWindow&)> fn) {
  // Success means only that the action was queued. If the window goes away before its turn, the
  // action is skipped without a report.
  auto a = app.lock();
  if (!a || destroyed) return fail(std::string(kWindowClosedText));
  return a->post([self = shared_from_this(), fn = std::move(fn)] {
    if (self->window) fn(*self);
  });
}

GtkWindow* gw(ShellWindow& w) { return GTK_WINDOW(w.window); }

// The work area of the monitor the window is on, else of the primary or first monitor.
std::optional<Rect> work_area(ShellWindow& w) {
  GdkDisplay* d = gtk_widget_get_display(w.window);
  GdkWindow* g = gtk_widget_get_window(w.window);
  // A window that has not been realized has no GdkWindow yet, so the primary monitor is used. That
  // can be missing as well, for example on Wayland, and then the first monitor is taken.
  GdkMonitor* m = g ? gdk_display_get_monitor_at_window(d, g) : gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  if (!m) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(m, &r);
  return Rect{r.x, r.y, r.width, r.height};
}

bool ShellWindow::is_visible() {
  return ask<bool>([](ShellWindow& w) { return gtk_widget_get_visible(w.window) != FALSE; }, false);
}
bool ShellWindow::is_minimized() {
  return ask<bool>(
      [](ShellWindow& w) {
        GdkWindow* g = gtk_widget_get_window(w.window);
        // The minimized state lives in the GdkWindow, so a window that has never been realized
        // counts as not minimized.
        return g && (gdk_window_get_state(g) & GDK_WINDOW_STATE_ICONIFIED);
      },
      false);
}
bool ShellWindow::is_maximized() {
  return ask<bool>([](ShellWindow& w) { return gtk_window_is_maximized(gw(w)) != FALSE; }, false);
}
bool ShellWindow::is_focused() {
  return ask<bool>([](ShellWindow& w) { return gtk_window_is_active(gw(w)) != FALSE; }, false);
}
double ShellWindow::scale_factor() {
  return ask<double>([](ShellWindow& w) { return double(gtk_widget_get_scale_factor(w.window)); }, 1.0);
}
Size ShellWindow::inner_size() {
  return ask<Size>(
      [](ShellWindow& w) {
        Size s;
        gtk_window_get_size(gw(w), &s.width, &s.height);
        return s;
      },
      Size{});
}
Position ShellWindow::outer_position() {
  return ask<Position>(
      [](ShellWindow& w) {
        Position p;
        gtk_window_get_position(gw(w), &p.x, &p.y);
        return p;
      },
      Position{});
}
std::optional<Rect> ShellWindow::monitor_work_area() { return ask<std::optional<Rect>>(work_area, std::nullopt); }
Theme ShellWindow::theme() {
  return ask<Theme>([](ShellWindow&) { return current_theme(); }, Theme::Light);
}

Status ShellWindow::show() {
  // Presenting after showing also raises the window and asks for focus, which matters when it is
  // already visible behind others.
  return act([](ShellWindow& w) {
    gtk_widget_show(w.window);
    gtk_window_present(gw(w));
  });
}
// clang-format off
Status ShellWindow::hide() { return act([](ShellWindow& w) { gtk_widget_hide(w.window); }); }
Status ShellWindow::minimize() { return act([](ShellWindow& w) { gtk_window_iconify(gw(w)); }); }
Status ShellWindow::unminimize() { return act([](ShellWindow& w) { gtk_window_deiconify(gw(w)); }); }
Status ShellWindow::maximize() { return act([](ShellWindow& w) { gtk_window_maximize(gw(w)); }); }
Status ShellWindow::unmaximize() { return act([](ShellWindow& w) { gtk_window_unmaximize(gw(w)); }); }
Status ShellWindow::focus() { return act([](ShellWindow& w) { gtk_window_present(gw(w)); }); }
// Goes through the delete-event, so on_delete reports CloseRequested and the handler may keep the
// window open.
Status ShellWindow::close() { return act([](ShellWindow& w) { gtk_window_close(gw(w)); }); }
// Skips the delete-event and cannot be refused; on_destroy runs as it does after a close.
Status ShellWindow::destroy() { return act([](ShellWindow& w) { gtk_widget_destroy(w.window); }); }
Status ShellWindow::reload() { return act([](ShellWindow& w) { webkit_web_view_reload(w.view); }); }
// clang-format on
Status ShellWindow::request_attention() {
  return act([](ShellWindow& w) { gtk_window_set_urgency_hint(gw(w), TRUE); });
}
Status ShellWindow::begin_move_drag() {
  return act([](ShellWindow& w) {
    GdkWindow* g = gtk_widget_get_window(w.window);
    if (!g) return;
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(w.window));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return;
    int x = 0, y = 0;
    // The position is read relative to the root window, because gtk_window_begin_move_drag expects
    // root coordinates.
    gdk_window_get_device_position(gdk_get_default_root_window(), pointer, &x, &y, nullptr);
    // The page's press is the one the move follows: button 1 at the pointer, "now".
    gtk_window_begin_move_drag(gw(w), 1, x, y, GDK_CURRENT_TIME);
  });
}
Status ShellWindow::choose_folder(std::string title, std::optional<std::filesystem::path> start,
                                  std::function<void(std::optional<std::filesystem::path>)> done) {
  using Answer = std::function<void(std::optional<std::filesystem::path>)>;
  // Shows the native dialog without blocking. The callback runs later on the main thread, with the
  // chosen folder, or with no value when the user cancels.
  return act([title = std::move(title), start = std::move(start), done = std::move(done)](ShellWindow& w) {
    GtkFileChooserNative* chooser =
        gtk_file_chooser_native_new(title.c_str(), gw(w), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
    // Restricts the choice to local files, so that a chosen folder can be given as a file path.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(chooser), TRUE);
    if (start) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start->c_str());
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                       // Takes over the heap copy of the callback made at the connect below, so it
                       // is freed after the one answer.
                       std::unique_ptr<Answer> answer(static_cast<Answer*>(data));
                       std::optional<std::filesystem::path> chosen;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         if (char* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
                           chosen = std::filesystem::path(name);
                           g_free(name);
                         }
                       }
                       // The dialog is released before the callback runs. That is possible because
                       // the path has already been copied out of it.
                       g_object_unref(dialog);
                       (*answer)(std::move(chosen));
                     }),
                     new Answer(done));
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  });
}
Status ShellWindow::set_size(Size s) {
  // GTK requires sizes above zero, so a request for 0 × -5 becomes 1 × 1.
  return act([s](ShellWindow& w) { gtk_window_resize(gw(w), std::max(1, s.width), std::max(1, s.height)); });
}
Status ShellWindow::set_min_size(Size s) {
  return act([s](ShellWindow& w) {
    GdkGeometry g{};
    g.min_width = s.width;
    g.min_height = s.height;
    gtk_window_set_geometry_hints(gw(w), nullptr, &g, GDK_HINT_MIN_SIZE);
  });
}
Status ShellWindow::set_position(Position p) {
  return act([p](ShellWindow& w) { gtk_window_move(gw(w), p.x, p.y); });
}
Status ShellWindow::center() {
  return act([](ShellWindow& w) {
    // GTK's centering option is used only when the window is created, so the position is worked
    // out here. In a work area of 1920 × 1040 at (0, 30), a window of 1000 × 700 goes to (460, 30
    // + 170 = 200). One larger than the area gets an offset of 0 and starts at the area's corner.
    std::optional<Rect> r = work_area(w);
    if (!r) return;
    int width = 0, height = 0;
    gtk_window_get_size(gw(w), &width, &height);
    gtk_window_move(gw(w), r->x + std::max(0, (r->width - width) / 2), r->y + std::max(0, (r->height - height) / 2));
  });
}
Status ShellWindow::set_title(std::string title) {
  return act([title = std::move(title)](ShellWindow& w) { gtk_window_set_title(gw(w), title.c_str()); });
}
Status ShellWindow::eval(std::string script) {
  return act([script = std::move(script)](ShellWindow& w) {
    // The script runs asynchronously, and with no callback given its result and its errors are not
    // reported.
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
  });
}

Status ShellWindow::snapshot_png(std::filesystem::path file, std::function<void(Status)> done) {
  return act([file = std::move(file), done = std::move(done)](ShellWindow& w) {
    // Carries the file name and the callback across the asynchronous snapshot; the completion
    // callback takes ownership and frees it.
    struct Box {
      std::filesystem::path file;
      std::function<void(Status)> done;
    };
    webkit_web_view_get_snapshot(
        w.view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          std::unique_ptr<Box> box(static_cast<Box*>(data));
          GError* error = nullptr;
          cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
          Status st;
          // A null surface means the snapshot failed. The error text is optional, so a missing
          // error adds nothing to the message.
          if (!surface) {
            st = fail(std::string("Не удалось снять изображение окна: ") + (error ? error->message : ""));
          } else {
            if (cairo_surface_write_to_png(surface, box->file.c_str()) != CAIRO_STATUS_SUCCESS)
              st = fail("Не удалось записать изображение окна");
            cairo_surface_destroy(surface);
          }
          if (error) g_error_free(error);
          // Reports a failed write as well as success, and an empty callback is allowed.
          if (box->done) box->done(st);
        },
        new Box{file, done});
  });
}

// ---- Menu ----------------------------------------------------------------------------------

Status ShellMenu::act(std::function<void(ShellMenu&)> fn) {
  // Unlike a window's action, this one runs at once on the main thread, so a change to an item is
  // in place when the call returns. A menu already torn down is skipped.
  auto a = app.lock();
  if (!a) return fail(std::string(kAppClosedText));
  if (a->on_main()) {
    if (menu) fn(*this);
    return {};
  }
  return a->post([self = shared_from_this(), fn = std::move(fn)] {
    if (self->menu) fn(*self);
  });
}

Status ShellMenu::set_item_text(std::string_view id, std::string text) {
  return act([id = std::string(id), text = std::move(text)](ShellMenu& m) {
    // An unknown id changes nothing and is not reported.
    if (auto it = m.items.find(id); it != m.items.end())
      gtk_menu_item_set_label(GTK_MENU_ITEM(it->second), text.c_str());
  });
}
Status ShellMenu::set_item_enabled(std::string_view id, bool enabled) {
  return act([id = std::string(id), enabled](ShellMenu& m) {
    if (auto it = m.items.find(id); it != m.items.end()) gtk_widget_set_sensitive(it->second, enabled);
  });
}
Status ShellMenu::popup() {
  // With no event given, GTK uses the one being handled at the moment, which is there when the
  // call comes straight from an input handler on the main thread.
  return act([](ShellMenu& m) { gtk_menu_popup_at_pointer(GTK_MENU(m.menu), nullptr); });
}

}  // namespace

// ---- Builder -------------------------------------------------------------------------------

Result<std::shared_ptr<ToolkitApp>> build_app(AppParts parts) {
  // The program set the software-GL variables before it called here.
  std::call_once(gtk_once, [] { gtk_ok = gtk_init_check(nullptr, nullptr); });
  // Without a display, initialization fails once and the result is remembered, so later calls fail
  // in the same way and do not try again.
  if (!gtk_ok) return fail("Не удалось открыть окно: нет доступа к дисплею");
  auto impl = std::make_shared<ShellApp>();
  impl->shell_config = std::move(parts.config);
  impl->states = std::move(parts.states);
  impl->command_handler = std::move(parts.command_handler);
  impl->setup = std::move(parts.setup);
  impl->window_handler = std::move(parts.window_handler);
  impl->menu_handler = std::move(parts.menu_handler);
  impl->main_thread = std::this_thread::get_id();
  // Made anew for each app object; on_script_message compares the key in each message with this
  // value.
  impl->key = random_hex_token() + random_hex_token();
  impl->interface_script = impl->shell_config.page_interface_script.empty() ? page_interface_script(impl->key)
                                                                            : impl->shell_config.page_interface_script;
  // A configured script marks the place of the key with this five-character placeholder. Only the
  // first occurrence is replaced.
  if (auto pos = impl->interface_script.find("@KEY@"); pos != std::string::npos)
    impl->interface_script.replace(pos, 5, impl->key);

  // The network process's settings apply to the data managers made after them, so they come first.
  static std::once_flag network_limits_once;
  // The setting is global to the process and not tied to one app object, so it is applied once.
  std::call_once(network_limits_once, [] {
    WebKitMemoryPressureSettings* network = memory_pressure_settings(kNetworkMemoryLimitMb);
    webkit_website_data_manager_set_memory_pressure_settings(network);
    webkit_memory_pressure_settings_free(network);
  });
  const std::filesystem::path& data_directory = impl->shell_config.data_directory;
  WebKitWebsiteDataManager* manager = nullptr;
  // Without a data directory the session is ephemeral, and WebKit stores no website data on disk.
  if (data_directory.empty()) {
    manager = webkit_website_data_manager_new_ephemeral();
  } else {
    std::string data = data_directory.string();
    std::string cache = (data_directory / "cache").string();
    manager = WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory",
                                                       data.c_str(), "base-cache-directory", cache.c_str(), nullptr));
  }
  WebKitMemoryPressureSettings* web = memory_pressure_settings(kWebMemoryLimitMb);
  impl->context = WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", manager, "memory-pressure-settings", web, nullptr));
  // The context has its own copy of the settings and its own reference to the manager, so both are
  // released here.
  webkit_memory_pressure_settings_free(web);
  g_object_unref(manager);
  // One local document that is never navigated away from: no page cache, no memory cache kept
  // for later documents.
  webkit_web_context_set_cache_model(impl->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // The raw pointer stays valid because the app object owns this context and drops it in its
  // destructor.
  webkit_web_context_register_uri_scheme(impl->context, std::string(kAppScheme).c_str(), on_scheme_request, impl.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl->context);
  // Gives pages of the custom scheme the standing of a secure origin, which some web features
  // demand; the next call lets the scheme take part in cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());
  for (const std::string& png : impl->shell_config.default_icons)
    if (GdkPixbuf* icon = decode_png(png)) impl->icons = g_list_append(impl->icons, icon);
  return impl;
}

// The pointer is borrowed and null for another kind of menu, as well as after run has torn the
// menu down. Use it on the main thread.
GtkWidget* menu_widget(ToolkitMenu& menu) {
  auto* own = dynamic_cast<ShellMenu*>(&menu);
  return own != nullptr ? own->menu : nullptr;
}

// Works without an app object, so it can report that one could not be built. It blocks in a loop
// of its own until the user closes the dialog.
Status show_message_window(const std::string& title, const std::string& text) {
  std::call_once(gtk_once, [] { gtk_ok = gtk_init_check(nullptr, nullptr); });
  if (!gtk_ok) return fail("Не удалось открыть окно: нет доступа к дисплею");
  GtkWidget* dialog =
      gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  // Destroying the dialog only queues the work that removes it, so the pending events are handled
  // before returning and the window does not linger on the screen.
  gtk_widget_destroy(dialog);
  while (gtk_events_pending()) gtk_main_iteration();
  return {};
}

}  // namespace tarnell::platform::linux_shell
