/*
 * Carries the launcher state to the tray and tray actions back to the launcher. A refresh copies
 * the state under its lock, computes a view from the copy and writes that view to a surface. A
 * menu click goes the other way: the item id becomes an action, which either runs at once or is
 * spawned as a coroutine. The owned_ coroutines take their arguments by value and keep them alive
 * in their frames while the inner task runs.
 */
#include "startup/tray.hpp"

#include "core/messages.hpp"
#include "session/model_snapshot.hpp"
#include "context/session_hooks.hpp"

namespace tarnell::startup {
namespace {

Task<void> owned_tray_command(platform::App app, context::Host host, TrayHooks hooks, std::string name) {
  co_await run_tray_command(app, host, std::move(hooks), std::move(name));
}

Task<void> owned_demo_reset(platform::App app, context::Host host) { co_await run_tray_demo_reset(app, host); }

Task<void> owned_focus_refresh(platform::App app, context::Host host) {
  // Named before the await: GCC 12 (docs/development.md, "Coroutines under GCC 12").
  std::function<void(Error)> notice = [app](Error e) { core::emit_error_notice(app, std::move(e)); };
  co_await run_focus_refresh(app, host, std::move(notice));
}

Task<void> owned_periodic_tasks(platform::App app, context::Host host) {
  // Lives in this coroutine's frame, so it outlasts the periodic task that uses it.
  SteadyTickClock clock;
  co_await run_periodic_tasks(app, host, clock);
}

void spawn(const asio::any_io_executor& executor, Task<void> task) {
  // An exception escaping a background task ends the program.
  asio::co_spawn(executor, std::move(task), [](std::exception_ptr error) {
    if (error) std::terminate();
  });
}

}  // namespace

void MenuTraySurface::set_item_text(std::string_view item_id, std::string text) {
  (void)menu_.set_item_text(item_id, std::move(text));
}

void MenuTraySurface::set_item_enabled(std::string_view item_id, bool enabled) {
  (void)menu_.set_item_enabled(item_id, enabled);
}

void MenuTraySurface::set_tooltip(std::string text) {
  // Calling an empty std::function would throw, so a menu without a tooltip setter skips the text.
  if (set_tooltip_) set_tooltip_(std::move(text));
}

TrayInputs tray_inputs(const context::Host& host) {
  TrayInputs in;
  // Asked before the state lock is taken, so the lock covers only the copying below.
  in.personal_routing = session::personal_routing_enabled(host.config);
  // Held until the function returns, so the fields all come from one moment of the state. They are
  // copied, which lets the caller use them after the lock is gone.
  auto state = host.state->lock();
  in.language = state->settings.language;
  in.running = state->running;
  in.busy = state->busy;
  in.paused = state->paused;
  in.verified = state->verified;
  in.game_folder_empty = state->settings.gameFolder.empty();
  in.selected_account = state->settings.gameAccount;
  in.game_accounts = state->game_accounts;
  // Only the keys are passed on; the process ids are left out.
  for (const auto& [key, pid] : state->running_games) in.running_games.push_back(key);
  return in;
}

void apply_tray_view(TraySurface& surface, const TrayView& view) {
  surface.set_item_text(kTrayItemShow, view.show_text);
  surface.set_item_text(kTrayItemQuit, view.quit_text);
  surface.set_item_text(kTrayItemStatus, view.status);
  surface.set_item_text(kTrayItemPlay, view.play_text);
  surface.set_item_enabled(kTrayItemPlay, view.play_enabled);
  surface.set_item_text(kTrayItemDownload, view.download_text);
  surface.set_item_enabled(kTrayItemDownload, view.download_enabled);
  surface.set_tooltip(view.tooltip);
}

void refresh_tray(TraySurface& surface, const context::Host& host, const std::optional<TrayProgress>& progress) {
  // tray_inputs releases the state lock before the surface is touched.
  apply_tray_view(surface, compute_tray_view(tray_inputs(host), progress));
}

void refresh_tray(const platform::App& app, const context::Host& host, const std::optional<TrayProgress>& progress) {
  auto surface = app.state<TraySurface>();
  if (!surface) return;
  refresh_tray(*surface, host, progress);
}

void on_tray_menu_event(const platform::App& app, const context::Host& host, std::string_view item_id,
                        const TrayMenuContext& context) {
  bool paused = false;
  // Only the download item depends on the paused flag, so other items skip the lock and pass
  // false. The lock is released again before the action runs.
  if (item_id == kTrayItemDownload) paused = host.state->with([](const context::LauncherState& s) { return s.paused; });
  TrayAction action = tray_action(item_id, paused);
  switch (action.kind) {
    case TrayActionKind::show:
      // The hook may be unset; the click then does nothing.
      if (context.hooks.show_main_window) context.hooks.show_main_window();
      break;
    case TrayActionKind::quit: context::session_hooks(host).begin_quit(app); break;
    case TrayActionKind::command:
      // The task can outlive this call, so it gets its own host and hooks instead of the
      // references passed in here.
      spawn(context.executor, owned_tray_command(app, context::clone_host(host), context.hooks, action.command));
      break;
    case TrayActionKind::demo_reset: spawn(context.executor, owned_demo_reset(app, context::clone_host(host))); break;
    case TrayActionKind::none: break;
  }
}

void start_periodic_tasks(asio::any_io_executor executor, platform::App app, const context::Host& host) {
  spawn(executor, owned_periodic_tasks(std::move(app), context::clone_host(host)));
}

FocusRefresh::FocusRefresh(asio::any_io_executor executor, platform::App app, context::Host host)
    : demo_(host.demo), flight_(std::move(executor), [app = std::move(app), host = std::move(host)]() -> Task<void> {
        // Each refresh works on a fresh clone, so the captured host stays intact for the next one.
        return owned_focus_refresh(app, context::clone_host(host));
      }) {}

void FocusRefresh::on_focus_gained() {
  if (!demo_) flight_.request();
}

}  // namespace tarnell::startup
