/*
 * Decides which operation may start, how a running one is interrupted and what state it leaves
 * behind. An admission sets `busy` and the flags for its operation, and the matching end step
 * clears `busy` and settles `paused` and `verified` from the outcome. Client operations also share
 * a token slot and a cancel-or-pause flag with the pause and cancel requests. These are changed in
 * a fixed order around the state lock, so that one operation's ending cannot disturb the next
 * one's start.
 */
#include "session/live_gate.hpp"

#include "core/net.hpp"

namespace tarnell::session {
namespace {

// Picks out the Play failures that say nothing about the client's files; end_operation_locked
// leaves `verified` alone for them.
bool is_login_or_refusal_error(const Error& error) {
  if (auto code = launcher_error_code(error)) {
    switch (*code) {
      case LauncherErrorCode::Busy:
      case LauncherErrorCode::LoginRequired:
      case LauncherErrorCode::GameAccountRequired:
      case LauncherErrorCode::SessionExpired:
      // The launcher's own runtime failed its check, not the client: Play stays Play.
      case LauncherErrorCode::RuntimeDamaged: return true;
      // Every launcher code is settled in this switch; only an error without one reaches the 401
      // test below.
      default: return false;
    }
  }
  auto api = core::ApiError::from_error(error);
  return api && api->status == 401;
}

bool is_client_operation(Operation operation) {
  return operation == Operation::Update || operation == Operation::Verify || operation == Operation::SetupInstall ||
         operation == Operation::PortableVerify;
}

}  // namespace

bool master_account_routing(bool personal_routing, bool standalone, std::string_view account_url) {
  return personal_routing && !standalone && !account_url.empty();
}

Status admit_locked(LauncherState& state, Operation operation, bool routing) {
  if (operation == Operation::Play) {
    bool refused = state.busy;
    if (!refused) {
      const std::string& selected = state.settings.gameAccount;
      // With routing, a game of another account does not refuse: while A's game runs, selecting B
      // is admitted and selecting A is Busy. An empty selection is not refused here either.
      refused = routing ? (!selected.empty() && state.running_games.contains(selected)) : state.running;
    }
    if (refused) return refuse(LauncherErrorCode::Busy);
    state.busy = true;
    return {};
  }
  if (state.busy || state.running) return refuse(LauncherErrorCode::Busy);
  switch (operation) {
    case Operation::Update:
    case Operation::Verify: state.settings.setupDismissed = true; [[fallthrough]];
    case Operation::SetupInstall:
      state.busy = true;
      state.paused = false;
      // Cleared at the start, so the client counts as unverified until the end step decides.
      state.verified = false;
      break;
    case Operation::PortableVerify:
      state.busy = true;
      state.verified = false;
      break;
    case Operation::LauncherUpdateInstall: state.busy = true; break;
    // Does not set `busy`, so this admission needs no end step.
    case Operation::LanguageChange: state.verified = false; break;
    case Operation::StateCommand:
    case Operation::Play: break;
  }
  return {};
}

Status admit(StateLock& state, Operation operation) {
  return state.with([&](LauncherState& s) { return admit_locked(s, operation); });
}

Task<Result<core::Settings>> admit_play(SessionServices& runtime, StateLock& state, bool routing) {
  // The gate is awaited before the state lock is taken, so the coroutine never suspends while
  // holding that lock.
  auto gate = co_await runtime.operation_gate.lock();
  Result<core::Settings> admitted = state.with([&](LauncherState& s) -> Result<core::Settings> {
    TARNELL_TRY(admit_locked(s, Operation::Play, routing));
    return s.settings;
  });
  gate.unlock();
  co_return admitted;
}

// Meant for the operations is_client_operation names: end_operation empties the slot only for
// those, so the token of another one would stay behind.
Result<AdmittedOperation> admit_client_operation(SessionServices& runtime, StateLock& state, Operation operation) {
  AdmittedOperation admitted;
  TARNELL_TRY(state.with([&](LauncherState& s) -> Status {
    // Read first, because admit_locked clears the flag.
    const bool verified = s.verified;
    TARNELL_TRY(admit_locked(s, operation));
    admitted.verified_before = verified;
    // Lock order: the state lock, then the slot's own lock.
    runtime.current_operation_slot.set(admitted.token);
    // Without this reset, a cancel recorded for an earlier operation could still be read when this
    // one ends.
    runtime.cancel_or_pause.store(false);
    return {};
  }));
  return admitted;
}

PauseOrCancelEffect request_pause_or_cancel(SessionServices& runtime, StateLock& state, PauseOrCancel request) {
  return state.with([&](LauncherState& s) {
    // Written in the same step that finds the token, so an admission in between (which resets
    // the flag) cannot turn this cancel into a pause; and before the token is cancelled, so the
    // ending operation reads it.
    runtime.cancel_or_pause.store(request == PauseOrCancel::Cancel);
    if (std::optional<CancellationToken> token = runtime.current_operation_slot.get()) {
      token->cancel();
      return PauseOrCancelEffect::Interrupted;
    }
    // During Play the slot holds no token but `busy` is set, so a cancel does nothing.
    if (request == PauseOrCancel::Pause || s.busy) return PauseOrCancelEffect::Nothing;
    s.busy = true;
    return PauseOrCancelEffect::DiscardReserved;
  });
}

void end_discard(StateLock& state, bool discarded) {
  state.with([&](LauncherState& s) {
    s.busy = false;
    // A failed discard leaves `paused` as it was.
    if (discarded) s.paused = false;
  });
}

void end_operation_locked(LauncherState& state, Operation operation, const OperationEnd& end, bool cancel_requested) {
  const bool succeeded = end.outcome == Outcome::Succeeded;
  const bool cancelled = end.outcome == Outcome::Cancelled;
  state.busy = false;
  switch (operation) {
    case Operation::Update:
    case Operation::Verify:
      // A cancellation after a pause request gives true; one after a cancel request, a failure or
      // a success gives false.
      state.paused = cancelled && !cancel_requested;
      state.verified = succeeded;
      break;
    case Operation::SetupInstall:
      state.paused = cancelled && !cancel_requested;
      // Gives back the value the admission cleared: a client verified before a failed or stopped
      // installation counts as verified again.
      state.verified = succeeded ? true : end.verified_before;
      break;
    case Operation::PortableVerify: state.verified = succeeded; break;
    case Operation::Play:
      if (succeeded)
        state.verified = true;
      else if (end.error == nullptr || !is_login_or_refusal_error(*end.error))
        state.verified = false;
      break;
    case Operation::LauncherUpdateInstall:
    case Operation::StateCommand:
    case Operation::LanguageChange: break;
  }
  // Runs last, so it sees the flags set above and can override them.
  if (end.also) end.also(state);
}

bool end_operation(SessionServices& runtime, StateLock& state, Operation operation, const OperationEnd& end) {
  // Must come before `busy` is cleared: afterwards a new admission could place its token, and this
  // line would wipe it.
  if (is_client_operation(operation)) runtime.current_operation_slot.set(std::nullopt);
  // Also read before `busy` is cleared, since the next admission resets the flag and a cancel
  // would then look like a pause.
  const bool cancel_requested = runtime.cancel_or_pause.load();
  state.with([&](LauncherState& s) { end_operation_locked(s, operation, end, cancel_requested); });
  // A portable verification is left out, so its cancellation is never reported as a pause.
  return end.outcome == Outcome::Cancelled && !cancel_requested &&
         (operation == Operation::Update || operation == Operation::Verify || operation == Operation::SetupInstall);
}

Result<std::string> current_session(SessionServices& runtime) {
  auto session = runtime.session_slot.get();
  // Only the presence of a token is tested, not whether the site still accepts it.
  if (!session) return refuse(LauncherErrorCode::LoginRequired);
  return std::move(*session);
}

}  // namespace tarnell::session
