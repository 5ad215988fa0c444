/*
 * Runs browser sign-ins one after another, with the newest winning. Each call cancels the token in
 * running_, puts its own there, waits for turn_, then signs in and stores the session. mutex_
 * guards the token and the counter and is never held across a co_await.
 */
#include "account/sign_in_gate.hpp"

#include <utility>

namespace tarnell::account {

Task<Result<SignInResult>> BrowserSignInGate::sign_in(const AccountClient& client_ref, CancellationToken cancel,
                                                      std::string language, SignInHooks hooks, SessionTarget target) {
  // Copied into the coroutine frame, so the caller's reference is not used after the first
  // suspension.
  const AccountClient client = client_ref;
  const CancellationToken mine = cancel.child();
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (running_) running_->cancel();
    running_ = mine;
    generation = ++generation_;
  }
  struct Leave {
    BrowserSignInGate& gate;
    std::uint64_t generation;
    ~Leave() {
      std::lock_guard lock(gate.mutex_);
      // If sign-in 2 has replaced sign-in 1, generation_ is 2 when 1 leaves, so 2's token stays
      // and cancel() still reaches it.
      if (gate.generation_ == generation) gate.running_.reset();
    }
  } leave{*this, generation};

  // The previous sign-in, cancelled above, gives up its turn once its listener is closed.
  auto turn = co_await turn_.lock();
  // A sign-in cancelled while it waited for its turn ends before browser_sign_in starts.
  if (mine.is_cancelled()) co_return fail(std::string(kSignInCancelled));
  auto result = co_await browser_sign_in(client, mine, std::move(language), std::move(hooks));
  if (!result) co_return result;
  // Still under the turn, so two sign-ins through this gate never store at once.
  auto stored = store_master_session(target.slot, target.data_folder, target.site_address, result->session);
  if (!stored) co_return fail(std::move(stored).error());
  co_return result;
}

void BrowserSignInGate::cancel() {
  std::lock_guard lock(mutex_);
  if (running_) running_->cancel();
}

}  // namespace tarnell::account
