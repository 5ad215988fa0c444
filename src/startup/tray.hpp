#pragma once
// The tray as the running state drives it: the status line, the menu item texts and enabled
// states and the tooltip, recomputed from the running state and handed to whatever shows the tray
// (the desktop run registers a TraySurface in the shell's managed state), and the tray menu's
// event handler.

#include <optional>
#include <string>
#include <string_view>

#include "platform/shell.hpp"
#include "context/launcher_context.hpp"
#include "startup/tray_status.hpp"
#include "startup/tray_tasks.hpp"

namespace tarnell::startup {

// What shows the tray. The desktop run registers one with the shell's managed state as
// `std::shared_ptr<TraySurface>`. Calls come from any thread and must not wait for the main
// thread while the caller holds a lock (post to it instead).
class TraySurface {
 public:
  virtual ~TraySurface() = default;
  virtual void set_item_text(std::string_view item_id, std::string text) = 0;
  virtual void set_item_enabled(std::string_view item_id, bool enabled) = 0;
  virtual void set_tooltip(std::string text) = 0;
};

// A surface over a shell menu (item texts and enabled states posted to the main thread) and a
// tooltip setter of the tray icon.
class MenuTraySurface final : public TraySurface {
 public:
  MenuTraySurface(platform::Menu menu, std::function<void(std::string)> set_tooltip)
      : menu_(std::move(menu)), set_tooltip_(std::move(set_tooltip)) {}
  void set_item_text(std::string_view item_id, std::string text) override;
  void set_item_enabled(std::string_view item_id, bool enabled) override;
  void set_tooltip(std::string text) override;

 private:
  platform::Menu menu_;
  std::function<void(std::string)> set_tooltip_;
};

// The running state as the tray reads it, taken under the state lock.
TrayInputs tray_inputs(const context::Host& host);

// Puts the view on the surface: texts of show, quit, status and play, play's enabled state, the
// download item's text and enabled state, then the tooltip.
void apply_tray_view(TraySurface& surface, const TrayView& view);

// Recomputes the tray from the running state (the lock is released before the surface is
// touched). Does nothing when no surface is registered. Callable from any thread.
void refresh_tray(const platform::App& app, const context::Host& host, const std::optional<TrayProgress>& progress);
void refresh_tray(TraySurface& surface, const context::Host& host, const std::optional<TrayProgress>& progress);

// What the tray menu's handler needs beside the app and the context.
struct TrayMenuContext {
  asio::any_io_executor executor;  // where `play`, `download` and `reset` run
  TrayHooks hooks;
};

// The tray menu's event handler (main thread): `show` and `quit` act at once; `play`, `download`
// and `reset` start a task of their own with copies of the app handle and the context and are not
// waited for. The paused flag for `download` is read under the state lock.
void on_tray_menu_event(const platform::App& app, const context::Host& host, std::string_view item_id,
                        const TrayMenuContext& context);

// Starts the periodic task on real time; the session's `ready` calls it once per run, having set
// the session record's flag itself.
void start_periodic_tasks(asio::any_io_executor executor, platform::App app, const context::Host& host);

// The focus-gain refresh of a desktop run: nothing in demonstration mode; otherwise one refresh
// at a time with at most one waiting (see SingleFlight).
class FocusRefresh {
 public:
  FocusRefresh(asio::any_io_executor executor, platform::App app, context::Host host);
  void on_focus_gained();
  bool active() const { return flight_.active(); }

 private:
  bool demo_;
  SingleFlight flight_;
};

}  // namespace tarnell::startup
