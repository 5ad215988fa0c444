#pragma once
// The quit sequence: the first request to quit marks the launcher as quitting, saves the
// window's settings, cancels the running operation and a pending sign-in, and ends the
// application once no operation is busy. A running game or stream host is left alone.

#include <chrono>
#include <functional>
#include <memory>

#include "session/context.hpp"
#include "support/async.hpp"

namespace tarnell::session {

// How often the exit looks whether the cancelled operation has cleared `busy`.
inline constexpr std::chrono::milliseconds kQuitPollInterval{100};

// What the window side gives the sequence.
struct QuitHooks {
  std::function<void()> save_window_settings;  // a failure is its own to print
  // Starts `task` without awaiting it; empty, the exit happens at once.
  std::function<void(Task<void> task)> spawn;
  std::function<void()> exit;  // ends the application with exit code 0
};

// Runs the sequence once per run; a later call (a second quit, a close after quit) does nothing
// and returns false. The token slots are locked one after the other, never together. A token
// cancelled here without a player's `cancel` ends a client download as paused, so it resumes at
// the next start.
bool begin_quit_sequence(const Host& host, QuitHooks hooks);

// Waits until `busy` is clear, looking every 100 ms, then calls `exit`.
Task<void> exit_when_idle(std::shared_ptr<StateLock> state, std::function<void()> exit);

}  // namespace tarnell::session
