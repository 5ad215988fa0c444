#pragma once
// Admission of long operations, pause and cancel, and the end step of an operation. Every
// admission is one check-and-set of `busy` under the state lock; a refusal is `Busy` and changes
// nothing. `play` is admitted under the operation gate as well, which also orders sign-in,
// sign-out and the game-account refresh against it.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "session/context.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::session {

enum class Operation {
  Update,
  Verify,
  SetupInstall,
  PortableVerify,  // verify of a portable client (installedManifest set)
  Play,
  LauncherUpdateInstall,  // launcherUpdate with a downloaded package
  StateCommand,           // mode, folder, setupBrowse, launcherUpdate, maintenanceIdle
  LanguageChange,         // language, when the effective game language changes
};

// Master-account routing: personalRouting on, standalone off and an account address set.
bool master_account_routing(bool personal_routing, bool standalone, std::string_view account_url);

// The check-and-set of one admission on state the caller has locked. For Play, `routing`
// decides whether only the selected game account's own game refuses it.
Status admit_locked(LauncherState& state, Operation operation, bool routing = false);

// Locks the state and admits the operation (not Play: see admit_play); the router's own commands
// that need no operation running (StateCommand) ask it too.
Status admit(StateLock& state, Operation operation);

// Admits `play`: takes the operation gate, then the state lock for the check-and-set, and
// releases the gate before returning, so the gate is never held while the game starts. Returns
// the running settings as they stood in the admitting hold of the state lock.
Task<Result<core::Settings>> admit_play(SessionServices& runtime, StateLock& state, bool routing);

// Admits an update, verification or installation and places its fresh token in the
// current-operation slot in the same hold of the state lock that sets `busy`, so a pause or
// cancel that arrives right after the admission always finds the token. The cancel-or-pause
// flag is reset to pause. A refusal changes nothing.
struct AdmittedOperation {
  CancellationToken token;
  bool verified_before = false;  // `verified` as it was just before the admission
};
Result<AdmittedOperation> admit_client_operation(SessionServices& runtime, StateLock& state, Operation operation);

enum class PauseOrCancel { Pause, Cancel };

enum class PauseOrCancelEffect {
  Interrupted,      // the running client operation's token was cancelled
  Nothing,          // nothing to do: a pause with nothing running, or another operation is busy
  DiscardReserved,  // a cancel with nothing busy: `busy` is now set for the discard
};

// Records whether this is a pause or a cancel and cancels the running operation's token, looked
// at in one hold of the state lock: with no token in the slot, a cancel reserves
// the discard of the unfinished update by setting `busy`, so the discard never runs while an
// operation is busy and no operation is admitted while it runs. The caller ends a reserved
// discard with end_discard.
PauseOrCancelEffect request_pause_or_cancel(SessionServices& runtime, StateLock& state, PauseOrCancel request);

// Clears the discard's `busy`, and `paused` when the discard succeeded.
void end_discard(StateLock& state, bool discarded);

enum class Outcome { Succeeded, Failed, Cancelled };

struct OperationEnd {
  Outcome outcome = Outcome::Failed;
  bool verified_before = false;  // SetupInstall: verified as it was before the admission
  const Error* error = nullptr;  // Play: the error it ended with
  // Runs inside the same locked step (for example to store the re-read client version).
  std::function<void(LauncherState&)> also;
};

// The end step of an admitted operation: clears busy and sets paused and verified by the
// operation's rules; for the client operations it empties the current-operation slot first.
// A paused update, verification or installation (cancelled after a pause) reports `true`: its
// cancellation error is to be dropped. A paused installation stays `paused` like an update, so
// that the next `update` resumes it in the recorded game folder.
bool end_operation(SessionServices& runtime, StateLock& state, Operation operation, const OperationEnd& end);

// The state lock variant without the runtime (for tests and the demonstration twin).
void end_operation_locked(LauncherState& state, Operation operation, const OperationEnd& end, bool cancel_requested);

// A copy of the master-account session token, or `LoginRequired` when nobody is signed in.
Result<std::string> current_session(SessionServices& runtime);

}  // namespace tarnell::session
