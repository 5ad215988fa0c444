/*
 * Runs a D-Bus daemon for the test program and puts two desktop services on it: a tray item
 * watcher and a notification server. Each service has its own connection and a GLib main loop on
 * its own thread, where bus calls are recorded in a list under a mutex and a condition variable is
 * notified. Test threads wait on that variable or copy the list. A service reads the bus address
 * from the environment when it is constructed, so ensure_session_bus has to come first for it to
 * join the test bus.
 */
#include "common/session_bus.hpp"

#include "common/daemon.hpp"

#include <gio/gio.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

namespace tarnell::test {

namespace {

std::string start_bus() {
  // Descriptor 3 is where start_reporting_daemon listens for the ready line, here the bus address.
  // With --nofork the spawned pid stays the daemon itself, so the exit handler stops the right
  // process.
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3", nullptr};
  std::string address;
  if (auto failed = start_reporting_daemon(argv, "dbus", address); !failed.empty()) return failed;
  // The last argument overwrites an address already set, so later connections made through this
  // variable reach the test bus and not the desktop's own.
  setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  return {};
}

// GDBus checks incoming calls against this description before on_call sees them, which is why
// on_call unpacks its arguments without checking their types. A changed signature here needs the
// matching format string there.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// A connection of its own to the test bus, served by a main loop on a thread of its own.
struct BusService {
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero in either id means that nothing is registered or no name is being held; the teardown code
  // tests for that.
  guint object_id = 0;
  guint owner_id = 0;
  std::thread thread;

  // Connects to the bus that DBUS_SESSION_BUS_ADDRESS names and starts the loop; `bus` stays
  // null when that fails.
  void open(const char* interface_xml) {
    context = g_main_context_new();
    loop = g_main_loop_new(context, FALSE);
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    GError* error = nullptr;
    // Without an address or a connection the loop thread is started all the same, so close() can
    // join and release in the same way whether or not open() succeeded.
    if (address)
      bus = g_dbus_connection_new_for_address_sync(address,
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, &error);
    if (error) g_error_free(error);
    node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    thread = std::thread([this] {
      // GDBus delivers method calls and name callbacks to the context that is the thread default
      // where they were registered. Making this context the default here, and registering from
      // this thread, brings them all to this loop.
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  // Waits for the loop, which the caller has told to quit, and lets go of everything.
  void close() {
    // The join comes first because callbacks on the loop thread use the connection and the node
    // released below.
    thread.join();
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    if (node) g_dbus_node_info_unref(node);
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }
};

}  // namespace

std::string ensure_session_bus() {
  // The daemon is started at most once per test program. A failure is remembered too: later calls
  // return the same text without a new attempt.
  static std::once_flag once;
  static std::string result;
  std::call_once(once, [] { result = start_bus(); });
  return result;
}

// The mutex guards owned, lost and items, which the loop thread writes and test threads read. The
// object and name ids are changed on the loop thread inside invoke(), whose wait makes the new
// values visible to the caller.
struct StatusNotifierWatcher::Impl : BusService {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool owned = false;
  bool lost = false;
  std::vector<std::string> items;

  // Runs `fn` on the watcher's thread and waits for it.
  void invoke(std::function<void()> fn) {
    // The box lives on the caller's stack, which is sound because invoke() does not return before
    // done is set.
    struct Box {
      std::function<void()> fn;
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    } box{std::move(fn)};
    g_main_context_invoke(
        context,
        [](gpointer p) -> gboolean {
          auto* b = static_cast<Box*>(p);
          b->fn();
          // Notifying with the lock held keeps the box alive through the notify: the waiter cannot
          // see done and return until the lock is released.
          std::lock_guard lock(b->mu);
          b->done = true;
          b->cv.notify_all();
          return G_SOURCE_REMOVE;
        },
        &box);
    std::unique_lock lock(box.mu);
    box.cv.wait(lock, [&] { return box.done; });
  }

  static void on_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      // An item may register by object path alone, and then the caller's unique bus name is put in
      // front: sender ":1.7" with "/Tray" is stored as ":1.7/Tray". Any other text is stored as
      // the bus name it is.
      std::string entry = service[0] == '/' ? std::string(sender) + service : std::string(service);
      {
        std::lock_guard lock(self->mu);
        self->items.push_back(entry);
        self->cv.notify_all();
      }
      // A null destination broadcasts the signal. It is sent after the lock is released, so the
      // bus call does not hold up threads reading the list.
      g_dbus_connection_emit_signal(self->bus, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                    "StatusNotifierItemRegistered", g_variant_new("(s)", entry.c_str()), nullptr);
    }
    // Host registrations get this empty reply as well; without one the caller would wait until its
    // call timed out.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                          gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(name, "RegisteredStatusNotifierItems") == 0) {
      GVariantBuilder b;
      // The explicit type lets an empty list still be built as a valid array of strings.
      g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
      std::lock_guard lock(self->mu);
      for (auto& i : self->items) g_variant_builder_add(&b, "s", i.c_str());
      return g_variant_builder_end(&b);
    }
    // Reports a host as present although none has to register, so that items which look for one
    // find a tray.
    if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
    return g_variant_new_int32(0);
  }

  // Splits the oldest entry at its first slash: ":1.7/Tray" gives ":1.7" and "/Tray", while a bare
  // "org.example.Item" gets the conventional path "/StatusNotifierItem". With no items both parts
  // are empty, which callers test through the bus name.
  std::pair<std::string, std::string> first_item() const {
    std::lock_guard lock(mu);
    if (items.empty()) return {};
    const std::string& e = items.front();
    auto slash = e.find('/');
    if (slash == std::string::npos) return {e, "/StatusNotifierItem"};
    return {e.substr(0, slash), e.substr(slash)};
  }

  // Blocks the calling thread for up to 10000 ms. An error, a timeout or a reply of another type
  // than `reply` gives null; otherwise the caller owns the result and must unref it. The floating
  // `params` are consumed by the call.
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* params, const GVariantType* reply) const {
    GError* error = nullptr;
    GVariant* r = g_dbus_connection_call_sync(bus, name.c_str(), path.c_str(), iface, method, params, reply,
                                              G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    if (error) g_error_free(error);
    return r;
  }
};

StatusNotifierWatcher::StatusNotifierWatcher() : impl_(std::make_unique<Impl>()) { impl_->open(kWatcherXml); }

// The name goes first, then the object, both on the loop thread while it still runs; invoke()
// would wait forever once the loop had quit.
StatusNotifierWatcher::~StatusNotifierWatcher() {
  stop();
  Impl* impl = impl_.get();
  if (impl->bus && impl->object_id) {
    impl->invoke([impl] { g_dbus_connection_unregister_object(impl->bus, impl->object_id); });
  }
  g_main_loop_quit(impl->loop);
  impl->close();
}

bool StatusNotifierWatcher::start(std::chrono::milliseconds wait) {
  Impl* impl = impl_.get();
  if (!impl->bus) return false;
  {
    std::lock_guard lock(impl->mu);
    // State from an earlier run is cleared before the name is requested, so the wait below cannot
    // be satisfied by an old result.
    impl->owned = impl->lost = false;
    impl->items.clear();
  }
  impl->invoke([impl] {
    // stop() gives up the name but leaves the object registered, so a restart requests just the
    // name. On the first start the object is registered before the name, so a client that sees the
    // name appear finds something to call.
    if (!impl->object_id) {
      static const GDBusInterfaceVTable vtable{&Impl::on_call, &Impl::on_get, nullptr, {}};
      impl->object_id = g_dbus_connection_register_object(impl->bus, "/StatusNotifierWatcher",
                                                          impl->node->interfaces[0], &vtable, impl, nullptr, nullptr);
    }
    impl->owner_id = g_bus_own_name_on_connection(
        impl->bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mu);
          self->owned = true;
          self->cv.notify_all();
        },
        [](GDBusConnection*, const gchar*, gpointer data) {
          auto* self = static_cast<Impl*>(data);
          std::lock_guard lock(self->mu);
          self->lost = true;
          self->cv.notify_all();
        },
        impl, nullptr);
  });
  std::unique_lock lock(impl->mu);
  // Losing the name also ends the wait, so a name held by someone else is reported as false
  // without using up the whole timeout.
  impl->cv.wait_for(lock, wait, [impl] { return impl->owned || impl->lost; });
  return impl->owned;
}

void StatusNotifierWatcher::stop() {
  Impl* impl = impl_.get();
  // Makes a second stop, or one without a start, do nothing; the destructor relies on this.
  if (!impl->owner_id) return;
  impl->invoke([impl] {
    g_bus_unown_name(impl->owner_id);
    impl->owner_id = 0;
  });
  // The release must reach the bus before a new owner is looked for.
  if (impl->bus) g_dbus_connection_flush_sync(impl->bus, nullptr, nullptr);
  std::lock_guard lock(impl->mu);
  impl->owned = false;
  impl->items.clear();
}

std::vector<std::string> StatusNotifierWatcher::items() const {
  std::lock_guard lock(impl_->mu);
  return impl_->items;
}

bool StatusNotifierWatcher::wait_for_items(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  // True as soon as the list holds at least `count` items, also when it already does; false when
  // the time runs out first.
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->items.size() >= count; });
}

std::optional<std::string> StatusNotifierWatcher::item_property(const std::string& name) const {
  auto [bus_name, path] = impl_->first_item();
  if (bus_name.empty()) return std::nullopt;
  // Properties.Get wraps the value in a variant, hence the "(v)" reply that is unpacked below. An
  // unknown property comes back as an error and so as none.
  GVariant* r = impl_->call(bus_name, path, "org.freedesktop.DBus.Properties", "Get",
                            g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), G_VARIANT_TYPE("(v)"));
  if (!r) return std::nullopt;
  GVariant* v = nullptr;
  g_variant_get(r, "(v)", &v);
  std::string text;
  // Strings and object paths are returned bare, so the "Menu" path can be used directly in a call.
  // Other types are printed as GVariant text without type prefixes: a boolean gives "true" or
  // "false".
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH))
    text = g_variant_get_string(v, nullptr);
  else {
    gchar* printed = g_variant_print(v, FALSE);
    text = printed;
    g_free(printed);
  }
  g_variant_unref(v);
  g_variant_unref(r);
  return text;
}

std::vector<TrayMenuEntry> StatusNotifierWatcher::menu() const {
  std::vector<TrayMenuEntry> out;
  auto [bus_name, path] = impl_->first_item();
  auto menu_path = item_property("Menu");
  if (bus_name.empty() || !menu_path) return out;
  const gchar* none[] = {nullptr};
  GVariant* r = impl_->call(bus_name, *menu_path, "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii^as)", 0, 1, none), G_VARIANT_TYPE("(u(ia{sv}av))"));
  if (!r) return out;
  guint revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(r, "(u@(ia{sv}av))", &revision, &layout);
  // A layout node is a triple of id, properties and children, so index 2 holds the children.
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    // Children travel as an array of variants, so each needs one more unwrapping, and each step
    // yields a reference that is released at the end of the round.
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry e;
    GVariant* props = nullptr;
    g_variant_get_child(child, 0, "i", &e.id);
    props = g_variant_get_child_value(child, 1);
    GVariantDict dict;
    g_variant_dict_init(&dict, props);
    const gchar* label = nullptr;
    // The "&s" format lends a pointer into the properties, so the label is copied before they are
    // released. A property the item leaves out keeps the entry's default value.
    if (g_variant_dict_lookup(&dict, "label", "&s", &label)) e.label = label;
    gboolean flag = TRUE;
    if (g_variant_dict_lookup(&dict, "enabled", "b", &flag)) e.enabled = flag != FALSE;
    flag = TRUE;
    if (g_variant_dict_lookup(&dict, "visible", "b", &flag)) e.visible = flag != FALSE;
    g_variant_dict_clear(&dict);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    out.push_back(std::move(e));
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(r);
  return out;
}

bool StatusNotifierWatcher::click(const std::string& label) const {
  auto [bus_name, path] = impl_->first_item();
  auto menu_path = item_property("Menu");
  if (bus_name.empty() || !menu_path) return false;
  // The menu is fetched anew and the first entry with exactly this label is clicked, whether or
  // not it is enabled or visible.
  for (auto& e : menu()) {
    if (e.label != label) continue;
    GVariant* r = impl_->call(bus_name, *menu_path, "com.canonical.dbusmenu", "Event",
                              g_variant_new("(isvu)", e.id, "clicked", g_variant_new_string(""), 0u), nullptr);
    // A reply means that the item accepted the event, not that the action behind it has finished.
    if (!r) return false;
    g_variant_unref(r);
    return true;
  }
  return false;
}

namespace {

constexpr const char* kNotificationsXml = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";

}  // namespace

// The mutex guards the flags, the list and the id counter, shared between the loop thread and the
// test threads.
struct NotificationServer::Impl : BusService {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool owned = false, lost = false;
  std::vector<Notification> shown;
  // Starts at 1 because 0 in a Notify call means that it replaces nothing.
  std::uint32_t next_id = 1;

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
                      GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (g_strcmp0(method, "Notify") == 0) {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint replaces = 0;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint timeout = 0;
      // The "&s" strings are lent by `params`, while the actions iterator and the hints are owned
      // here and released below.
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Notification n;
      n.app_name = app;
      n.summary = summary;
      n.body = body;
      n.timeout_ms = timeout;
      const gchar* a = nullptr;
      while (g_variant_iter_next(actions, "&s", &a)) n.actions.emplace_back(a);
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      {
        std::lock_guard lock(self->mu);
        // A replacement keeps the id it names and does not advance the counter, yet is added as a
        // further entry. Calls replacing 0, 1 and 0 get the ids 1, 1 and 2 and leave three entries
        // in the list.
        n.id = replaces ? replaces : self->next_id++;
        self->shown.push_back(n);
        self->cv.notify_all();
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (g_strcmp0(method, "GetCapabilities") == 0) {
      // Announcing "actions" lets clients that ask first know they may attach buttons, which
      // invoke_action can then press.
      const gchar* caps[] = {"actions", "body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (g_strcmp0(method, "GetServerInformation") == 0) {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "test", "tarnell", "1", "1.2"));
    } else {
      // CloseNotification is answered but removes nothing, so the list stays a full record of what
      // was sent.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

NotificationServer::NotificationServer() : impl_(std::make_unique<Impl>()) { impl_->open(kNotificationsXml); }

NotificationServer::~NotificationServer() {
  Impl* impl = impl_.get();
  // Cleanup and quit run in one callback on the loop thread, and nothing waits for it here: the
  // join in close() does, and the Impl outlives it. Zero ids are skipped, which covers a server
  // that was never started.
  g_main_context_invoke(
      impl->context,
      [](gpointer p) -> gboolean {
        auto* i = static_cast<Impl*>(p);
        if (i->owner_id) g_bus_unown_name(i->owner_id);
        if (i->object_id) g_dbus_connection_unregister_object(i->bus, i->object_id);
        g_main_loop_quit(i->loop);
        return G_SOURCE_REMOVE;
      },
      impl);
  impl->close();
}

bool NotificationServer::start(std::chrono::milliseconds wait) {
  Impl* impl = impl_.get();
  if (!impl->bus) return false;
  g_main_context_invoke(
      impl->context,
      [](gpointer p) -> gboolean {
        auto* i = static_cast<Impl*>(p);
        static const GDBusInterfaceVTable vtable{&Impl::on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that reacts to the name finds the
        // object in place.
        i->object_id = g_dbus_connection_register_object(i->bus, "/org/freedesktop/Notifications",
                                                         i->node->interfaces[0], &vtable, i, nullptr, nullptr);
        i->owner_id = g_bus_own_name_on_connection(
            i->bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
            [](GDBusConnection*, const gchar*, gpointer d) {
              auto* self = static_cast<Impl*>(d);
              std::lock_guard lock(self->mu);
              self->owned = true;
              self->cv.notify_all();
            },
            [](GDBusConnection*, const gchar*, gpointer d) {
              auto* self = static_cast<Impl*>(d);
              std::lock_guard lock(self->mu);
              self->lost = true;
              self->cv.notify_all();
            },
            i, nullptr);
        return G_SOURCE_REMOVE;
      },
      impl);
  std::unique_lock lock(impl->mu);
  // The callback above is queued without waiting for it; this wait covers both it and the bus's
  // answer, and ends early when the name is lost.
  impl->cv.wait_for(lock, wait, [impl] { return impl->owned || impl->lost; });
  return impl->owned;
}

std::vector<Notification> NotificationServer::notifications() const {
  std::lock_guard lock(impl_->mu);
  return impl_->shown;
}

bool NotificationServer::wait_for_notifications(std::size_t count, std::chrono::milliseconds wait) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, wait, [&] { return impl_->shown.size() >= count; });
}

void NotificationServer::invoke_action(std::uint32_t id, const std::string& key) const {
  // Broadcast as if the user had pressed the button named `key`. The id is not compared with the
  // recorded notifications.
  g_dbus_connection_emit_signal(impl_->bus, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                "ActionInvoked", g_variant_new("(us)", id, key.c_str()), nullptr);
  // Pushes the signal out to the bus before returning; the client may still handle it later, so a
  // test has to wait for the effect.
  g_dbus_connection_flush_sync(impl_->bus, nullptr, nullptr);
}

}  // namespace tarnell::test
