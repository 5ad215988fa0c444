#pragma once
// The console as the command-line modes see it: the three standard streams the process was
// started with, and the controlling terminal for prompts whose typed characters are not shown.

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "support/error.hpp"

namespace tarnell::platform {

// Reopens any of the descriptors 0, 1 and 2 that is closed on /dev/null, so that a later open
// never lands on a standard stream number, and stops a closed reader of standard output from
// ending the process with SIGPIPE. Called once at the very start of the program.
void prepare_standard_streams();

// Writes to standard output or standard error. A missing or broken stream discards the bytes
// silently (the launcher has no console of its own; nobody may be reading).
void write_standard_output(std::string_view bytes);
void write_standard_error(std::string_view bytes);

// One read from standard input: 0 is end of input. A missing standard input is end of input.
Result<std::size_t> read_standard_input(std::span<char> buffer);

// True when standard input is a terminal.
bool standard_input_is_terminal();

// The terminal opened for one hidden prompt. While it is open the terminal neither echoes nor
// edits lines nor turns Ctrl+C into a signal; the input reaches read_byte unchanged. The saved
// settings are put back when the session ends, however it ends.
class TerminalSession {
 public:
  // Opens the controlling terminal ("/dev/tty") or, for tests, another terminal device.
  static Result<TerminalSession> open(const char* device = "/dev/tty");

  TerminalSession(TerminalSession&& other) noexcept;
  TerminalSession& operator=(TerminalSession&&) = delete;
  TerminalSession(const TerminalSession&) = delete;
  ~TerminalSession();

  Status write(std::string_view bytes);
  // The next input byte, none at end of input (the terminal hung up).
  Result<std::optional<unsigned char>> read_byte();
  // Puts the saved terminal settings back (done by the destructor too).
  Status restore();

 private:
  TerminalSession() = default;
  int fd_ = -1;
  bool modified_ = false;
  alignas(8) unsigned char saved_[64];  // struct termios, kept opaque here
};

// Raises the console interrupt (SIGINT) for this process, as a typed Ctrl+C would have.
Status raise_console_interrupt();

// Catches the console interrupt (SIGINT) for as long as it lives: instead of ending the process,
// an interrupt wakes wait(). One watch at a time per process; the previous handling of SIGINT
// comes back when the watch ends.
class ConsoleInterruptWatch {
 public:
  // Fails when the signal handler or its wake-up channel cannot be set up.
  static Result<ConsoleInterruptWatch> start();
  ConsoleInterruptWatch(ConsoleInterruptWatch&& other) noexcept;
  ConsoleInterruptWatch& operator=(ConsoleInterruptWatch&&) = delete;
  ConsoleInterruptWatch(const ConsoleInterruptWatch&) = delete;
  ~ConsoleInterruptWatch();

  // Blocks until an interrupt arrives (true) or stop() is called (false). Also true for an
  // interrupt that arrived before the call.
  bool wait();
  // Wakes a wait() in another thread; safe to call from any thread, more than once.
  void stop();

 private:
  ConsoleInterruptWatch() = default;
  bool active_ = false;
  int stop_fd_ = -1;
};

}  // namespace tarnell::platform
