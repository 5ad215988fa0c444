#pragma once
// The local launch listener: the started game connects on 127.0.0.1, proves the one-time launch
// token, presents its client key and receives a launch ticket for it; two distinct keys served
// confirm the start.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/launch_ticket.hpp"
#include "support/async.hpp"
#include "support/error.hpp"

namespace tarnell::account {

inline constexpr std::string_view kBadListenerAccount = "Некорректный игровой аккаунт";
inline constexpr std::string_view kLaunchNotConfirmed = "Не удалось подтвердить запуск игры";
inline constexpr std::string_view kLaunchChannelClosed = "Канал запуска закрыт";

inline constexpr std::size_t kLaunchRequestBytes = 68;
inline constexpr std::size_t kMaxListenerConnections = 16;  // readers and ticket steps together
inline constexpr std::size_t kMaxListenerTickets = 8;
inline constexpr std::size_t kMaxListenerKeys = 2;
inline constexpr auto kLaunchRequestTimeLimit = std::chrono::seconds(2);
inline constexpr auto kTicketTimeLimit = std::chrono::seconds(18);
inline constexpr auto kTicketWriteTimeLimit = std::chrono::seconds(2);
inline constexpr auto kFailureWriteTimeLimit = std::chrono::seconds(1);
inline constexpr auto kListenerLifetime = std::chrono::seconds(300);

// The `failure` slot: empty, then the fixed text once a confirmation failed; never cleared.
// `session_refused` is set with it when the site answered a ticket request with 401: the
// launch's master-account session has ended, which the game's watcher must act on.
struct LaunchFailureSlot {
  std::mutex mutex;
  std::optional<std::string> text;
  bool session_refused = false;
};

// A boolean with one sender and any number of receivers that see every change and the close.
class ConfirmedFlag {
 public:
  void publish(bool value);
  void close();
  // The value now, and whether the sender has gone.
  std::pair<bool, bool> current();
  // Completes at the next publish or close (at once if one happened since `seen` changes).
  Task<void> changed(std::uint64_t seen);
  std::uint64_t version();

 private:
  std::mutex mutex_;
  bool value_ = false;
  bool closed_ = false;
  std::uint64_t version_ = 0;
  std::vector<std::shared_ptr<SignalChannel>> waiters_;
};

// Ends once: the listener task's end, awaited by await_launch_listener.
class TaskEnd {
 public:
  void set();
  Task<void> wait();

 private:
  std::mutex mutex_;
  bool ended_ = false;
  std::vector<std::shared_ptr<SignalChannel>> waiters_;
};

// The handle of one launch's listener. Dropping it cancels `stop`; the task then ends by itself.
struct LaunchListener {
  std::string token;  // 64 lowercase hex: ZEP_LAUNCH_TOKEN
  std::shared_ptr<LaunchFailureSlot> failure;
  CancellationToken stop;
  std::shared_ptr<ConfirmedFlag> confirmed;
  std::optional<std::shared_ptr<TaskEnd>> task;
  std::uint16_t port = 0;  // ZEP_LAUNCH_PORT

  LaunchListener() = default;
  LaunchListener(LaunchListener&& other) noexcept;
  LaunchListener& operator=(LaunchListener&& other) noexcept;
  ~LaunchListener();

 private:
  bool owner_ = true;  // false once moved from: only the owner's end cancels `stop`
};

// The login must be 4 to 16 of a-z, 0-9 and the server at most 9999 ("Некорректный игровой
// аккаунт"); binds 127.0.0.1:0 (its errors as the system gives them), makes the token and starts
// the listener task on the current runtime.
Task<Result<LaunchListener>> start_launch_listener(std::string login,
                                                   std::shared_ptr<const LaunchAuthorization> authorization,
                                                   std::uint16_t server);

// Ok once `confirmed` is true; "Канал запуска закрыт" when the task ended before.
Task<Status> await_launch_confirmation(const LaunchListener& listener);

// A copy of the failure text, if any.
std::optional<std::string> launch_failure_text(const LaunchListener& listener);

// True once a ticket request of this listener was refused with 401 (see LaunchFailureSlot).
bool launch_session_refused(const LaunchListener& listener);

// Cancels `stop` and waits until the listener task has ended. Never fails.
Task<void> await_launch_listener(LaunchListener listener);

Error launch_channel_closed();

}  // namespace tarnell::account
