/*
 * Runs the quit once: cancels the current operation and sign-in, then a spawned task polls until
 * `busy` clears and calls the exit hook.
 */
#include "session/live_quit.hpp"

#include <utility>

namespace tarnell::session {

bool begin_quit_sequence(const Host& host, QuitHooks hooks) {
  SessionServices& runtime = *host.services;
  // The exchange lets one caller through; a repeated quit returns false before any hook runs.
  if (runtime.quitting.exchange(true)) return false;
  if (hooks.save_window_settings) hooks.save_window_settings();
  // No pause-or-cancel request is written: the interrupted operation ends the way a pause does.
  if (std::optional<CancellationToken> token = runtime.current_operation_slot.get()) token->cancel();
  if (std::optional<CancellationToken> token = runtime.sign_in_slot.get()) token->cancel();
  // With no way to spawn the wait, exit runs at once, even while `busy` is set.
  if (!hooks.spawn) {
    if (hooks.exit) hooks.exit();
    return true;
  }
  hooks.spawn(exit_when_idle(host.state, std::move(hooks.exit)));
  return true;
}

Task<void> exit_when_idle(std::shared_ptr<StateLock> state, std::function<void()> exit) {
  for (;;) {
    // The lock is released before the sleep, so the ending operation can take it to clear `busy`.
    const bool busy = state->with([](LauncherState& s) { return s.busy; });
    if (!busy) break;
    co_await sleep_for(kQuitPollInterval);
  }
  if (exit) exit();
}

}  // namespace tarnell::session
