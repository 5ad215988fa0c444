// The tray icon on the StatusNotifierItem protocol (libayatana-appindicator exports the item and
// its menu on the session bus) and the balloon as a desktop notification (libnotify). Part of the
// toolkit half, libtarnell-desktop.so.

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/shell_gtk.hpp"

namespace tarnell::platform::linux_shell {

namespace {

struct AppIndicatorTray final : ToolkitTray {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;  // the shell's menu, referenced while the item lives
  NotifyNotification* balloon = nullptr;
  std::function<void()> on_balloon_click;
  bool is_registered = false;
  TrayOptions options;
  std::string title;
  guint watch_id = 0;
  guint check_id = 0;
  bool watcher_present = false;
  int unregistered_checks = 0;

  // An item that was dropped stays exported on the bus until the library lets go of it (an
  // unfinished registration holds a reference). While any dropped item is still there, a new one
  // takes an id of its own, or its export would collide with the old one and never register.
  std::vector<GObject*> retiring;
  unsigned generation = 0;

  void make_indicator();
  void request_indicator() {
    if (indicator) return;
    generation = retiring.empty() ? 0 : generation + 1;
    make_indicator();
  }
  static void on_retired(gpointer data, GObject* gone) {
    auto& list = static_cast<AppIndicatorTray*>(data)->retiring;
    list.erase(std::remove(list.begin(), list.end(), gone), list.end());
  }
  void drop_indicator() {
    if (!indicator) return;
    g_signal_handlers_disconnect_matched(indicator, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    GObject* old = G_OBJECT(indicator);
    indicator = nullptr;
    is_registered = false;
    retiring.push_back(old);
    g_object_weak_ref(old, &AppIndicatorTray::on_retired, this);
    g_object_unref(old);
  }

  ~AppIndicatorTray() override {
    for (GObject* old : std::exchange(retiring, {})) g_object_weak_unref(old, &AppIndicatorTray::on_retired, this);
    if (check_id) g_source_remove(check_id);
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (balloon) {
      g_signal_handlers_disconnect_matched(balloon, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      g_object_unref(balloon);
    }
    if (indicator) {
      g_signal_handlers_disconnect_matched(indicator, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
      g_object_unref(indicator);
    }
    if (menu) g_object_unref(menu);
  }

  bool host_present() const override { return watcher_present; }
  bool registered() const override { return is_registered; }
  void set_title(const std::string& text) override;
  Status show_balloon(const std::string& title, const std::string& text, int timeout_ms,
                      std::function<void()> on_click) override;
};

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

void on_connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  static_cast<AppIndicatorTray*>(data)->is_registered = connected != FALSE;
}

void on_balloon_action(NotifyNotification*, char*, gpointer data) {
  auto* tray = static_cast<AppIndicatorTray*>(data);
  if (tray->on_balloon_click) tray->on_balloon_click();
}

bool notifications_ready() {
  static bool ready = notify_init("Tarnell: Launcher") != FALSE;
  return ready;
}

void AppIndicatorTray::make_indicator() {
  const TrayOptions& o = options;
  const std::string id = generation == 0 ? o.id : o.id + "_" + std::to_string(generation);
  if (o.icon_folder.empty()) {
    indicator = app_indicator_new(id.c_str(), o.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  } else {
    indicator = app_indicator_new_with_path(id.c_str(), o.icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                            o.icon_folder.c_str());
  }
  if (!indicator) return;
  g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED, G_CALLBACK(on_connection_changed), this);
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_icon_full(indicator, o.icon_name.c_str(), title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (o.secondary_index >= 0) {
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    if (GList* c = g_list_nth(children, static_cast<guint>(o.secondary_index)))
      app_indicator_set_secondary_activate_target(indicator, GTK_WIDGET(c->data));
    g_list_free(children);
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
}

// Whether the watcher lists an item of this process: yes, no, or none when it cannot be asked
// (a busy bus), in which case nothing is made again on a guess.
std::optional<bool> watcher_lists_this_process() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return std::nullopt;
  std::optional<bool> listed;
  const char* own = g_dbus_connection_get_unique_name(bus);
  GVariant* reply =
      g_dbus_connection_call_sync(bus, kWatcherName, "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", kWatcherName, "RegisteredStatusNotifierItems"),
                                  G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (reply && own) {
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    listed = false;
    if (value && g_variant_is_of_type(value, G_VARIANT_TYPE("as"))) {
      GVariantIter it;
      const gchar* item = nullptr;
      g_variant_iter_init(&it, value);
      while (g_variant_iter_next(&it, "&s", &item))
        if (g_str_has_prefix(item, own)) listed = true;
    }
    if (value) g_variant_unref(value);
  }
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return listed;
}

// Whether a StatusNotifier watcher owns its name on the session bus now.
bool status_notifier_watcher_present() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    if (error) g_error_free(error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
  bool present = false;
  if (reply) {
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    present = owned != FALSE;
    g_variant_unref(reply);
  }
  if (error) g_error_free(error);
  g_object_unref(bus);
  return present;
}

void AppIndicatorTray::set_title(const std::string& text) {
  title = text;
  if (!indicator) return;
  app_indicator_set_title(indicator, text.c_str());
  app_indicator_set_icon_full(indicator, options.icon_name.c_str(), text.c_str());
}

Status AppIndicatorTray::show_balloon(const std::string& balloon_title, const std::string& text, int timeout_ms,
                                      std::function<void()> on_click) {
  if (!notifications_ready()) return fail("Служба уведомлений недоступна");
  if (balloon) {
    g_signal_handlers_disconnect_matched(balloon, G_SIGNAL_MATCH_DATA, 0, 0, nullptr, nullptr, this);
    notify_notification_close(balloon, nullptr);
    g_object_unref(balloon);
    balloon = nullptr;
  }
  on_balloon_click = std::move(on_click);
  balloon = notify_notification_new(balloon_title.c_str(), text.c_str(), options.icon_name.c_str());
  notify_notification_set_timeout(balloon, timeout_ms);
  notify_notification_add_action(balloon, "default", balloon_title.c_str(), on_balloon_action, this, nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(balloon, &error)) {
    std::string why = error ? error->message : "";
    if (error) g_error_free(error);
    return fail("Служба уведомлений недоступна: " + why);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<ToolkitTray>> create_tray(GtkWidget* gtk_menu, TrayOptions options) {
  if (!gtk_menu) return fail("Нет меню трея");
  auto impl = std::make_shared<AppIndicatorTray>();
  impl->watcher_present = status_notifier_watcher_present();
  impl->menu = GTK_WIDGET(g_object_ref(gtk_menu));
  impl->options = std::move(options);
  impl->title = impl->options.title;
  impl->make_indicator();
  if (!impl->indicator) return fail("Не удалось показать значок трея");
  // A watcher that goes away takes the item with it (a panel restart); when one comes back the
  // item is made and registered again with its last title.
  impl->watch_id = g_bus_watch_name(
      G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        self->watcher_present = true;
        self->unregistered_checks = 0;
        self->request_indicator();
      },
      [](GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<AppIndicatorTray*>(data);
        self->watcher_present = false;
        self->drop_indicator();
      },
      impl.get(), nullptr);
  // The library's own registration can fail when the bus connection is still being made; an item
  // that a present watcher has not taken after two checks is made again.
  impl->check_id = g_timeout_add_seconds(
      2,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<AppIndicatorTray*>(data);
        if (!self->watcher_present || self->is_registered) {
          self->unregistered_checks = 0;
          return G_SOURCE_CONTINUE;
        }
        if (++self->unregistered_checks >= 2) {
          self->unregistered_checks = 0;
          // The library may only be slow to say so: an item the watcher lists stays as it is.
          if (watcher_lists_this_process().value_or(true)) return G_SOURCE_CONTINUE;
          self->drop_indicator();
          self->request_indicator();
        }
        return G_SOURCE_CONTINUE;
      },
      impl.get());
  return impl;
}

}  // namespace tarnell::platform::linux_shell
