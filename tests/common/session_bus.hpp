#pragma once
// A private D-Bus session bus for the test program, and a small StatusNotifier watcher of the
// test's own on it, so tray icons can be checked without a desktop.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarnell::test {

// Starts one session bus for the test program (once per process) and points
// DBUS_SESSION_BUS_ADDRESS at it. Returns an empty text when the bus is ready, else why not.
std::string ensure_session_bus();

struct TrayMenuEntry {
  int id = 0;
  std::string label;
  bool enabled = true;
  bool visible = true;
};

// A StatusNotifier watcher with its own bus connection and thread. Items that register are kept
// as "<bus name><object path>" as the protocol lists them.
class StatusNotifierWatcher {
 public:
  StatusNotifierWatcher();
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Takes the watcher's well-known name; false when that failed within the wait.
  bool start(std::chrono::milliseconds wait = std::chrono::seconds(10));
  // Gives the name up and forgets the items (a panel going away).
  void stop();

  std::vector<std::string> items() const;
  // Waits until at least `count` items registered since the last start; false on time-out.
  bool wait_for_items(std::size_t count, std::chrono::milliseconds wait) const;

  // A property of the first registered item (org.kde.StatusNotifierItem), as text.
  std::optional<std::string> item_property(const std::string& name) const;
  // The item's menu, one level, in order.
  std::vector<TrayMenuEntry> menu() const;
  // Sends the "clicked" event to the menu entry with this label; false when there is none.
  bool click(const std::string& label) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct Notification {
  std::uint32_t id = 0;
  std::string app_name, summary, body;
  std::vector<std::string> actions;  // key, label, key, label, ...
  int timeout_ms = 0;
};

// A desktop notification service of the test's own (org.freedesktop.Notifications) that records
// what it is asked to show and can report a click on a notification's action.
class NotificationServer {
 public:
  NotificationServer();
  ~NotificationServer();
  NotificationServer(const NotificationServer&) = delete;
  NotificationServer& operator=(const NotificationServer&) = delete;

  bool start(std::chrono::milliseconds wait = std::chrono::seconds(10));
  std::vector<Notification> notifications() const;
  bool wait_for_notifications(std::size_t count, std::chrono::milliseconds wait) const;
  // The user clicks the action `key` of notification `id`.
  void invoke_action(std::uint32_t id, const std::string& key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnell::test
