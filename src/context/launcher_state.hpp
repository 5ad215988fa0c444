#pragma once
// The launcher context's shared records: the running state `LauncherState` behind the state lock,
// and `SessionServices` with the session token, the cancellation slots, the operation gate, the
// interface and launcher-update slots and the process-wide flags. Every copy of the launcher
// context points to the same pair; the interface host and the session controller above both work
// on them.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/account_character.hpp"
#include "account/account_store.hpp"
#include "core/model_settings.hpp"
#include "release/release_localization.hpp"
#include "platform/protected_storage.hpp"
#include "context/demo_data.hpp"
#include "context/interface_records.hpp"
#include "context/launcher_errors.hpp"
#include "context/stream_records.hpp"
#include "support/async.hpp"
#include "support/error.hpp"
#include "support/state_lock_mark.hpp"

#include "diagnostics/diagnostics.hpp"
#include "support/secret.hpp"

namespace tarnell::release {
struct InterfacePackage;
struct LauncherUpdateChannel;
struct Pointer;
}  // namespace tarnell::release

namespace tarnell::context {

struct SessionHooks;

// The launcher's running state. Read by the state snapshot; every field is changed only while the
// state lock is held.
struct LauncherState {
  std::optional<nlohmann::json> release_pointer;                 // the accepted release pointer (or demo facts)
  nlohmann::json account_profile = nlohmann::json::object();     // {} when signed out
  nlohmann::json delegated_accounts = nlohmann::json::object();  // login -> text
  std::optional<release::Localization> game_language_table;      // default code and code -> bit
  std::optional<account::LastCharacter> last_character;
  std::map<std::string, std::uint32_t> running_games;  // running-game label -> process id
  std::optional<std::string> client_version;           // from the client index
  core::Settings settings;                             // the running settings
  std::vector<std::string> game_accounts;              // logins of the master account
  std::string channel = "live";                        // "live" or "pts"
  bool last_account = false;
  bool verified = false;
  bool busy = false;
  bool paused = false;
  bool running = false;
};

// The state lock with the state it guards. An exception that escapes while the lock is held ends
// the program: a half-changed running state is never seen by anyone else. A guard marks its
// thread as the holder (support/state_lock_mark.hpp), so that in debug builds a call that waits
// for the main thread, whose handlers take this lock too, ends the program instead of hanging.
class StateLock {
 public:
  class Guard {
   public:
    LauncherState& operator*() const { return *state_; }
    LauncherState* operator->() const { return state_; }
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) std::terminate();
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    friend class StateLock;
    Guard(std::mutex& m, LauncherState* s) : lock_(m), state_(s), exceptions_(std::uncaught_exceptions()) {}
    std::unique_lock<std::mutex> lock_;
    LauncherState* state_;
    int exceptions_;
    StateLockMark holder_;  // set after the lock is taken, cleared before it is released
  };

  explicit StateLock(LauncherState initial) : state_(std::move(initial)) {}

  Guard lock() { return Guard(mutex_, &state_); }

  // Runs `f(LauncherState&)` under the lock and returns its result.
  template <class F>
  decltype(auto) with(F&& f) {
    auto guard = lock();
    return std::forward<F>(f)(*guard);
  }

 private:
  std::mutex mutex_;
  LauncherState state_;
};

// A value behind its own plain mutex; held only for short reads and writes.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  T get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
  }
  // Replaces the value and returns the old one.
  T exchange(T value) {
    std::lock_guard lock(mutex_);
    std::swap(value_, value);
    return value;
  }
  // Runs `f(T&)` under the lock; an exception escaping it ends the program, like one escaping
  // the state lock.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    struct Fatal {
      int exceptions = std::uncaught_exceptions();
      ~Fatal() {
        if (std::uncaught_exceptions() > exceptions) std::terminate();
      }
    } fatal;
    return std::forward<F>(f)(value_);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

// The master-account session token behind its own lock; a replaced or cleared token is wiped.
// The session store's operations change it together with the session file.
using SessionSlot = account::MasterSessionSlot;

// The async locks of the shared records are made before any runtime exists and outlive every
// runtime of the process; a waiting task always resumes on its own executor.
inline asio::any_io_executor shared_record_executor() { return asio::system_executor(); }

// The gate of automatic error reports: the current cancellation token, replaced whenever the
// player switches automatic reports on or off; a token cancelled at once means "off". An automatic
// upload pass runs under a child of the current token.
class ErrorReportGate {
 public:
  // Off until the load puts the player's setting in place with replace().
  ErrorReportGate() { token_.cancel(); }
  // Cancels the current token and puts a new one in place, cancelled at once when `enabled` is
  // false.
  void replace(bool enabled) const {
    std::lock_guard lock(mutex_);
    token_.cancel();
    token_ = CancellationToken();
    if (!enabled) token_.cancel();
  }
  CancellationToken current() const {
    std::lock_guard lock(mutex_);
    return token_;
  }

 private:
  mutable std::mutex mutex_;
  mutable CancellationToken token_;
};

// The wait between two simulated steps of the demonstration, and how long its simulated game runs.
inline constexpr std::chrono::steady_clock::duration kDemoStepWait = std::chrono::milliseconds(120);
inline constexpr std::chrono::steady_clock::duration kDemoPlayTime = std::chrono::seconds(5);

// The session controller's long-lived services and flags, shared by every copy of the launcher
// context. Created once at start with every slot empty.
struct SessionServices {
  SessionServices() = default;
  SessionServices(const SessionServices&) = delete;
  SessionServices& operator=(const SessionServices&) = delete;

  Guarded<std::shared_ptr<const release::InterfacePackage>> interface_slot;
  // The error-report sender, created on demand and used only while `report_client_lock` is held.
  AsyncMutex report_client_lock{shared_record_executor()};
  std::optional<diagnostics::ReportClient> report_client;
  Guarded<std::string> run_correlation;  // 32 hex, created when empty
  SessionSlot session_slot;              // master-account session, 64 hex
  std::shared_mutex served_interface_lock;
  std::shared_ptr<ServedInterface> served_interface;
  Guarded<std::optional<CancellationToken>> character_refresh_slot;
  Guarded<std::optional<CancellationToken>> current_operation_slot;
  Guarded<std::optional<CancellationToken>> sign_in_slot;
  AsyncMutex stream_service_lock{shared_record_executor()};
  std::shared_ptr<StreamServiceState> stream_service;
  Guarded<std::map<std::uint32_t, std::string>> stream_tokens;  // process id -> stream token
  Guarded<std::shared_ptr<release::LauncherUpdateChannel>> launcher_update_channel_slot;
  Guarded<std::shared_ptr<LauncherDownloadProgress>> launcher_download_progress;
  Guarded<std::optional<std::chrono::steady_clock::time_point>> release_check_time;
  Guarded<std::shared_ptr<const release::Pointer>> accepted_pointer;
  // Orders admissions of `play` and the changes of the master-account session and game accounts.
  AsyncMutex operation_gate{shared_record_executor()};
  std::atomic<std::uint32_t> last_game_process_id{0};
  AsyncMutex stream_host_lock{shared_record_executor()};
  std::shared_ptr<StreamHostProcess> stream_host;
  std::atomic<bool> quitting{false};
  std::atomic<bool> cancel_or_pause{false};  // true: the last request was a cancel
  std::atomic<bool> stream_token_merged{false};
  std::atomic<bool> background_task{false};
  // The last content refresh could not fetch the feed, the status document: the periodic task
  // fetches it again.
  std::atomic<bool> site_feed_failed{false};
  std::atomic<bool> site_status_failed{false};

  // ---- Master account, page ready and site content ----
  // One upload pass of the error reports at a time: the periodic pass and the player's request.
  AsyncMutex report_upload_lock{shared_record_executor()};
  // Automatic error reports, switched by the player's setting from the load on.
  ErrorReportGate error_report_gate;

  // What the layers above the session give it (session_hooks.hpp); put in place once at start,
  // before any task runs, and only read afterwards.
  std::shared_ptr<SessionHooks> hooks;

  // ---- Launcher update step ----
  // Held by a launcher update step from its first line to its end: steps never overlap.
  AsyncMutex maintenance_lock{shared_record_executor()};

  // ---- Demonstration ----
  // The pace of the simulated operations (a test run sets its own before the first command).
  std::chrono::steady_clock::duration demo_step_wait = kDemoStepWait;
  std::chrono::steady_clock::duration demo_play_time = kDemoPlayTime;
  // The stream view's walk through pairing and streaming; the reset starts it again.
  Guarded<demo::StreamSteps> demo_stream;
};

}  // namespace tarnell::context
