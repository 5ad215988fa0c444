#pragma once
// The window's browser sign-in: one at a time, ended from outside by its cancel, and on success
// stored as the signed-in session (memory slot and protected file together).

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "account/account.hpp"
#include "account/account_store.hpp"
#include "account/authorization.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

// Where a successful sign-in is kept: the session slot, the data folder and the account site
// address exactly as configured (it names the session file).
struct SessionTarget {
  MasterSessionSlot& slot;  // outlives the sign-in
  std::filesystem::path data_folder;
  std::string site_address;
};

// Only one browser sign-in runs at a time, so only one return listener is ever open. A new
// sign-in cancels the one still running and begins only once that one has ended and closed its
// listener; cancel() ends the running one at once ("Вход отменён" while it waits for the
// browser), closing its listener.
class BrowserSignInGate {
 public:
  explicit BrowserSignInGate(asio::any_io_executor executor) : turn_(std::move(executor)) {}

  // The browser sign-in, then the session stored into `target`. `cancel` (the quit sequence's
  // token) ends it as cancel() does. When storing fails the error is returned and the slot and
  // file keep what they held; the browser has then already been shown the success page.
  Task<Result<SignInResult>> sign_in(const AccountClient& client, CancellationToken cancel, std::string language,
                                     SignInHooks hooks, SessionTarget target);

  // Ends the running sign-in, if any.
  void cancel();

 private:
  std::mutex mutex_;
  std::optional<CancellationToken> running_;  // the token of the newest sign-in
  std::uint64_t generation_ = 0;              // counts sign-ins, to know whose token is running_
  AsyncMutex turn_;
};

}  // namespace tarnell::account
