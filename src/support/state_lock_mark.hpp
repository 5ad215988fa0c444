#pragma once
// Which threads hold the launcher's state lock, so that calls which wait for the main thread can
// refuse to run under it: the main thread's handlers take that lock themselves (a deadlock).
//
// The check costs a thread-local counter per lock and is on in debug and sanitizer builds
// (no NDEBUG, or TARNELL_LOCK_CHECKS); release builds compile it out, and there a mark does
// nothing and `state_lock_held_here` is always false.

#include <string_view>

namespace tarnell {

#if !defined(NDEBUG) || defined(TARNELL_LOCK_CHECKS)
inline constexpr bool kStateLockChecks = true;
#else
inline constexpr bool kStateLockChecks = false;
#endif

namespace detail {
// End the program with a message on standard error.
[[noreturn]] void state_lock_wait_refused(std::string_view call);
[[noreturn]] void state_lock_released_elsewhere();
inline thread_local int state_lock_depth = 0;
}  // namespace detail

// Set on the calling thread for its lifetime; the state lock's guard holds one while it holds the
// lock. It must end on the thread that made it (a std::mutex is unlocked by its owner only).
class StateLockMark {
 public:
  StateLockMark() noexcept {
    if constexpr (kStateLockChecks) ++detail::state_lock_depth;
  }
  ~StateLockMark() {
    if constexpr (kStateLockChecks) {
      if (detail::state_lock_depth <= 0) detail::state_lock_released_elsewhere();
      --detail::state_lock_depth;
    }
  }
  StateLockMark(const StateLockMark&) = delete;
  StateLockMark& operator=(const StateLockMark&) = delete;
};

// Whether the calling thread holds the state lock (always false without the check).
inline bool state_lock_held_here() noexcept { return kStateLockChecks && detail::state_lock_depth > 0; }

// Called first by every call that may wait for the main thread (`call` names it): ends the
// program when the calling thread holds the state lock.
inline void expect_state_lock_free(std::string_view call) {
  if constexpr (kStateLockChecks)
    if (state_lock_held_here()) detail::state_lock_wait_refused(call);
}

}  // namespace tarnell
